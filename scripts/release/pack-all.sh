#!/usr/bin/env bash
# Makes the release tarballs from the working tree (npm run pack:all): the main package
# (JavaScript, sources and headers: no binary) and one platform package per target of
# platforms/targets.json (the add-on and its engine library: Linux x64, Linux arm64 cross-built,
# Windows x64 cross-built with MinGW-w64), as OUT/NAME-VERSION.tgz.
#
# Each target is built by its recipe (its "build" field: build_RECIPE in scripts/release/recipes/)
# in build/prebuilt/TARGET/, staged in build/prebuilt/TARGET/package/ with the engine library under
# its shipped name, and checked by its "checks" (check_NAME there: the glibc/libstdc++ floor, a run
# of the shipped model, natively or emulated with a pinned Node.js; the Windows add-on is run by
# scripts/ci/windows.sh under Wine). Every model run must give the same result. The versions must
# agree and every tarball's contents are checked (scripts/release/check-packages.js) before it is
# written to OUT.
#
#   bash scripts/release/pack-all.sh [OUT]      OUT defaults to dist/
# Runs on an x86-64 Linux machine with the Debian packages each target's "tools" names.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
OCS_LOG_NAME=pack-all
# shellcheck source=scripts/lib/common.sh
source "$here/scripts/lib/common.sh"
for recipe in "$here"/scripts/release/recipes/*.sh; do
  # shellcheck source=/dev/null
  source "$recipe"
done
out_dir=$(mkdir -p "${1:-$here/dist}" && cd "${1:-$here/dist}" && pwd)

# 0. Tools, each named with the Debian package that provides it; every target's recipe and checks.
[ "$(uname -m)" = x86_64 ] || die "the release is built on an x86-64 machine (this one is $(uname -m))"
command -v node >/dev/null || die "node is missing (apt-get install nodejs)"
keys=$(target_keys) || die "the targets table cannot be read"
mapfile -t targets <<<"$keys"
missing=() tools=() checks=()
need() {
  case "$1" in
    /*) [ -e "$1" ] || missing+=("$1 (apt-get install $2)") ;;
    *) command -v "$1" >/dev/null || missing+=("$1 (apt-get install $2)") ;;
  esac
}
need cmake cmake
need make make
need npm npm
for target in "${targets[@]}"; do
  target_list tools "$target" tools || die "$target: no tools in the table"
  for entry in "${tools[@]}"; do need "${entry%%$'\t'*}" "${entry#*$'\t'}"; done
  recipe=$(target_field "$target" build) || die "$target: no build recipe in the table"
  declare -F "build_$recipe" >/dev/null || die "$target: no build recipe build_$recipe in scripts/release/recipes/"
  target_list checks "$target" checks || die "$target: no checks in the table"
  for check in "${checks[@]}"; do
    declare -F "check_$check" >/dev/null || die "$target: no check check_$check in scripts/release/recipes/"
  done
done
[ ${#missing[@]} -eq 0 ] || die "missing: $(printf '\n  - %s' "${missing[@]}")"
[ -f node_modules/node-addon-api/package.json ] && [ -f node_modules/node-api-headers/package.json ] ||
  die "node-addon-api and node-api-headers are missing: run npm install first"

work=$(mktemp -d "${TMPDIR:-/tmp}/ocs-pack-all.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PACK_WORK=$work

# 1. Versions, before anything is built.
node scripts/release/check-packages.js versions "$here" >&2 || die "the package versions disagree"
version=$(node -p 'require("./package.json").version')
bash scripts/check-engine-headers.sh >&2

# 2. Each target: built by its recipe, staged as its package folder, checked. A recipe leaves the
# add-on in ROOT/out/onnx_cpu_session.node and the provisioned engine in ROOT/engine/lib/.
engine_license=$(node scripts/lib/targets.js engine license)
for target in "${targets[@]}"; do
  root="$here/build/prebuilt/$target"
  log "building the $target add-on in $root"
  "build_$(target_field "$target" build)" "$target" "$root"
  engine_file=$(target_field "$target" engine file)
  sha_ok "$root/engine/lib/$engine_file" "$(target_field "$target" engine sha256)" ||
    die "the $target engine library does not match its pinned SHA-256"
  stage="$root/package"
  rm -rf "$stage"
  mkdir -p "$stage"
  cp "$root/out/onnx_cpu_session.node" "$stage/"
  cp "$root/engine/lib/$engine_file" "$stage/$(target_field "$target" engine shipped)"
  cp "$engine_license" "$stage/LICENSE.onnxruntime"
  cp "platforms/$target/package.json" "platforms/$target/README.md" LICENSE "$stage/"
done
for target in "${targets[@]}"; do
  target_list checks "$target" checks
  for check in "${checks[@]}"; do "check_$check" "$target" "$here/build/prebuilt/$target/package"; done
done

# 3. Every add-on that ran the model gave the same result, and reports this version.
shopt -s nullglob
results=("$work"/model-*.json)
shopt -u nullglob
[ ${#results[@]} -gt 0 ] || die "no target ran the model"
node -e '
  const fs = require("fs");
  const [version, ...files] = process.argv.slice(1);
  const runs = files.map((f) => ({ name: f.replace(/.*model-|\.json$/g, ""), ...JSON.parse(fs.readFileSync(f, "utf8")) }));
  const [first] = runs;
  for (const run of runs) {
    if (run.release !== version) throw new Error(`the ${run.name} add-on reports ${run.release}, the package is ${version}`);
    run.probabilities.forEach((p, i) => {
      const q = first.probabilities[i];
      if (Math.abs(p - q) > 1e-5) throw new Error(`${first.name} and ${run.name} results differ at ${i}: ${q} ${p}`);
    });
  }
' "$version" "${results[@]}" || die "the add-ons disagree"

# 4. The tarballs: packed into a scratch folder, checked, then moved into OUT.
mkdir -p "$work/dist"
pack() { (cd "$1" && npm pack --silent --pack-destination "$work/dist" | tail -n 1); }
main_tgz=$(pack "$here")
[ "$main_tgz" = "onnx-cpu-session-$version.tgz" ] || die "npm pack wrote $main_tgz"
node scripts/release/check-packages.js main "$here" "$work/dist/$main_tgz" >&2 || die "the main tarball's contents are wrong"
tarballs=("$main_tgz")
for target in "${targets[@]}"; do
  stage="$here/build/prebuilt/$target/package"
  tgz=$(pack "$stage")
  [ "$tgz" = "$(target_field "$target" package)-$version.tgz" ] || die "npm pack wrote $tgz"
  node scripts/release/check-packages.js platform "$here" "$target" "$work/dist/$tgz" "$stage" >&2 ||
    die "the $target tarball's contents are wrong"
  tarballs+=("$tgz")
done
for tgz in "${tarballs[@]}"; do
  mv -f "$work/dist/$tgz" "$out_dir/$tgz"
  printf '%s  %s  %s KiB\n' "$(sha256sum "$out_dir/$tgz" | cut -d' ' -f1)" "$out_dir/$tgz" "$(du -k "$out_dir/$tgz" | cut -f1)"
done
node scripts/release/sizes.js "${tarballs[@]/#/$out_dir/}" >&2
log "done: ${#tarballs[@]} tarballs of $version in $out_dir"
