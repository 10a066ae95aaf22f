#!/usr/bin/env bash
# Builds the add-on's source as it was at a git revision, for side-by-side measurements
# (node bench/stream.js --addon A --addon B): the revision's src/ with the build description of
# the current commit (CMakeLists.txt, package.json for the version, cmake/, third_party/, the
# targets table and its reader), so two builds differ only in their source, exported into DIR/tree
# (with links to this checkout's node_modules/ and engine/), built with the release settings of
# scripts/source-build/build.sh, and written to DIR/onnx_cpu_session.node.
#
#   bash bench/build-addon-at.sh REV DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: bash bench/build-addon-at.sh REV DIR" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rev=$1
mkdir -p "$2"
out=$(cd "$2" && pwd)
commit=$(git -C "$here" rev-parse --verify --quiet "$rev^{commit}") || { echo "build-addon-at: no commit $rev" >&2; exit 1; }
bash "$here/scripts/source-build/provision-engine.sh"
rm -rf "$out/tree"
mkdir -p "$out/tree"
git -C "$here" archive "$commit" src | tar -x -C "$out/tree"
build_files=()
for f in CMakeLists.txt package.json cmake third_party platforms/targets.json scripts/source-build/targets.js; do
  git -C "$here" cat-file -e "HEAD:$f" 2>/dev/null && build_files+=("$f")
done
git -C "$here" archive HEAD "${build_files[@]}" | tar -x -C "$out/tree"
ln -s "$here/node_modules" "$out/tree/node_modules"
ln -s "$here/engine" "$out/tree/engine"
cmake -S "$out/tree" -B "$out/cmake" -DCMAKE_BUILD_TYPE=Release -DOCS_OUTPUT_DIR="$out" >/dev/null
cmake --build "$out/cmake" --parallel "$(nproc 2>/dev/null || echo 2)" >/dev/null
[ -f "$out/onnx_cpu_session.node" ] || { echo "build-addon-at: $out/onnx_cpu_session.node was not built" >&2; exit 1; }
echo "$commit" >"$out/revision"
echo "$out/onnx_cpu_session.node"
