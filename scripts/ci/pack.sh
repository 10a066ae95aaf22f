#!/usr/bin/env bash
# Makes the release tarballs (scripts/release/pack-all.sh: builds and checks the prebuilt add-on of
# every target of platforms/targets.json, checks every tarball's contents), then installs them into
# empty projects and uses the package as a user would: require, one inference on the shipped model,
# the command-line runner, the TypeScript typings, the documents' install lines and the README's
# code blocks (test/packed/docs.test.js), and the links of the Markdown the main tarball holds.
#   - prebuilt: the main tarball with its platform packages; nothing may be compiled, the add-on
#     comes from this machine's platform package (onnx-cpu-session-linux-x64) and every other
#     platform package is left out;
#   - source: the same with --omit=optional, then npx onnx-cpu-session build builds the add-on
#     (the engine library comes from the verified per-user cache, so no engine download on a
#     provisioned machine).
# The platform packages are given to npm as local tarballs through "overrides", so neither install
# asks the registry for them. With a folder as argument, the checked tarballs and their SHA256SUMS
# are copied there.
set -euo pipefail
keep_dir=${1:+$(mkdir -p "$1" && cd "$1" && pwd)}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
OCS_LOG_NAME=pack
# shellcheck source=scripts/source-build/common.sh
source "$here/scripts/source-build/common.sh"
[ -x node_modules/.bin/tsc ] || die "TypeScript is missing: run npm install first"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1. The tarballs, checked by the release script itself.
bash scripts/release/pack-all.sh "$work/dist" >"$work/sums.txt" || die "scripts/release/pack-all.sh failed"
cat "$work/sums.txt" >&2
version=$(node -p 'require("./package.json").version')
keys=$(target_keys)
mapfile -t targets <<<"$keys"
host_target=$(node -p 'process.platform + "-" + process.arch')
host_package=$(target_field "$host_target" package)
tarballs=("$work/dist/onnx-cpu-session-$version.tgz")
for target in "${targets[@]}"; do tarballs+=("$work/dist/$(target_field "$target" package)-$version.tgz"); done

# 2. An empty project that depends on the main tarball, the platform packages pinned to theirs.
make_project() { node scripts/ci/project.js "$1" "$work/dist" pack-check; }

# The user checks are the registry stage's own (scripts/ci/distribution/): the CommonJS one
# compares the shipped model's output with the repository build's.
checks="$here/scripts/ci/distribution"
export DIST_INPUT="5.1,3.5,1.4,0.2" DIST_EXPECT_VERSION="$version"
DIST_EXPECT_PROBABILITIES=$(node "$checks/check.cjs" --from "$here") || die "the repository's own build does not run the model"
export DIST_EXPECT_PROBABILITIES

# 3. Prebuilt: installed without any compilation.
prebuilt="$work/prebuilt"
make_project "$prebuilt"
log "installing with the platform packages (prebuilt)"
(cd "$prebuilt" && npm install --no-audit --no-fund --prefer-offline >"$work/install-prebuilt.log" 2>&1) ||
  { cat "$work/install-prebuilt.log" >&2; die "npm install of the tarballs failed"; }
installed="$prebuilt/node_modules/onnx-cpu-session"
[ -f "$prebuilt/node_modules/$host_package/onnx_cpu_session.node" ] || die "$host_package was not installed"
for target in "${targets[@]}"; do
  package=$(target_field "$target" package)
  [ "$package" = "$host_package" ] || [ ! -e "$prebuilt/node_modules/$package" ] || die "$package was installed on $host_target"
done
[ ! -e "$installed/build" ] && [ ! -e "$installed/engine" ] || die "the install built the add-on although the prebuilt one fits"
cp "$checks/check.cjs" "$checks/typed.mts" "$checks/tsconfig.json" "$prebuilt/"
(cd "$prebuilt" && DIST_EXPECT_BINARY="/node_modules/$host_package/" node check.cjs) ||
  die "the installed package (prebuilt) does not load or run"
(cd "$prebuilt" && npx --no-install onnx-cpu-session describe) >"$work/describe.txt" || die "npx onnx-cpu-session describe failed"
grep -Eq '^input +features +float32 +\[1, 4\]$' "$work/describe.txt" || { cat "$work/describe.txt" >&2; die "the runner did not describe the shipped model"; }
log "prebuilt install: no build, loads, runs, npx onnx-cpu-session describe ok"

(cd "$prebuilt" && "$here/node_modules/.bin/tsc" -p . && DIST_EXPECT_BINARY="/node_modules/$host_package/" node typed.mjs) ||
  die "a TypeScript file does not compile against the installed typings, or does not run"
log "typings: ok"

# The documents' install lines and the README's code blocks, in fresh projects of their own (npm
# offline: the install above has put the dependencies in npm's cache).
OCS_TARBALLS="$work/dist" node --test --test-reporter=tap test/packed/docs.test.js >"$work/docs.log" 2>&1 ||
  { cat "$work/docs.log" >&2; die "the documents' install lines or the README's examples fail in a fresh project (test/packed/docs.test.js)"; }
log "documents in a fresh project: $(grep -m1 '^# pass ' "$work/docs.log" | cut -c3-) (test/packed/docs.test.js)"

# The main tarball's own Markdown, links and anchors checked as it ships (no link may point at a
# file only a clone has). In build/, so that remark's plugins resolve from node_modules/.
packed_docs="$here/build/packed-docs"
rm -rf "$packed_docs" && mkdir -p "$packed_docs"
tar -xzf "${tarballs[0]}" -C "$packed_docs" && cp .remarkrc.yml "$packed_docs/package/" || die "the main tarball could not be unpacked"
(cd "$packed_docs/package" && node "$here/node_modules/remark-cli/cli.js" --frail --quiet --no-stdout .) ||
  die "a document in the main tarball links a file or heading the tarball does not hold"
log "the main tarball's documents: every link and anchor resolves inside it ($(find "$packed_docs/package" -name '*.md' | wc -l) files)"
rm -rf "$packed_docs"

# 4. Source: optional dependencies left out; the install builds nothing, the build command does.
source="$work/source"
make_project "$source"
log "installing with --omit=optional, then npx onnx-cpu-session build (builds the add-on from source)"
(cd "$source" && npm install --no-audit --no-fund --prefer-offline --omit=optional >"$work/install-source.log" 2>&1) ||
  { cat "$work/install-source.log" >&2; die "npm install --omit=optional of the main tarball failed"; }
[ ! -e "$source/node_modules/$host_package" ] || die "--omit=optional still installed $host_package"
[ ! -e "$source/node_modules/onnx-cpu-session/build" ] || die "npm install --omit=optional built the add-on: no install may build"
(cd "$source" && npx --no-install onnx-cpu-session build >"$work/build-source.log" 2>&1) ||
  { cat "$work/build-source.log" >&2; die "npx onnx-cpu-session build failed"; }
[ -f "$source/node_modules/onnx-cpu-session/build/onnx_cpu_session.node" ] || die "npx onnx-cpu-session build built no add-on"
cp "$checks/check.cjs" "$source/"
(cd "$source" && DIST_EXPECT_BINARY=/node_modules/onnx-cpu-session/build/ node check.cjs) ||
  die "the installed package (built from source) does not load or run"
log "source install: nothing built at install, npx onnx-cpu-session build built it, loads, runs"

# 5. The sizes the containers guide gives, against these tarballs.
node scripts/release/sizes.js --check docs/containers-and-source-builds.md "${tarballs[@]}" >&2 ||
  die "the package sizes in docs/containers-and-source-builds.md are stale"

if [ -n "$keep_dir" ]; then
  cp "${tarballs[@]}" "$work/dist/SHA256SUMS" "$keep_dir/" && log "tarballs and SHA256SUMS kept in $keep_dir"
fi
log "all checks passed"
