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
# written to OUT, with OUT/SHA256SUMS listing them all.
#
# The tarballs are reproducible: the same commit gives the same bytes whatever the folder, umask,
# time zone, clock or caches (docs/verifying-releases.md). SOURCE_DATE_EPOCH is the commit's time
# (unless set), file modes are normalised before packing (0755 where executable, else 0644), the
# compiler and linker map the checkout's path away and embed no time (cmake/reproducible.cmake),
# and the platform packages' manifests and notices are generated from platforms/targets.json.
#
#   bash scripts/release/pack-all.sh [--only TARGET[,TARGET...]] [OUT]      OUT defaults to dist/
# --only builds and packs those targets alone (with the main package), e.g. to try the Linux x64
# release without the cross toolchains; OUT/SHA256SUMS then lists only what was packed, so it is
# not a release. Runs on an x86-64 Linux machine with the Debian packages each target's "tools"
# names; what is missing is named with one apt-get line that installs it all.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
OCS_LOG_NAME=pack-all
# shellcheck source=scripts/source-build/common.sh
source "$here/scripts/source-build/common.sh"
for recipe in "$here"/scripts/release/recipes/*.sh; do
  # shellcheck source=/dev/null
  source "$recipe"
done
# Modes as the packages give them whatever the umask: folders and executable files 0755, others 0644.
normalize_modes() {
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -perm /111 -exec chmod 0755 {} +
  find "$1" -type f ! -perm /111 -exec chmod 0644 {} +
}
only=
if [ "${1:-}" = --only ]; then
  [ -n "${2:-}" ] || die "--only takes a target key or a comma-separated list of them"
  only=$2
  shift 2
fi
[ $# -le 1 ] || die "usage: pack-all.sh [--only TARGET[,TARGET...]] [OUT]"
out_dir=$(mkdir -p "${1:-$here/dist}" && cd "${1:-$here/dist}" && pwd)

# 0. Tools, each named with the Debian package that provides it; every target's recipe and checks.
[ "$(uname -m)" = x86_64 ] || die "the release is built on an x86-64 machine (this one is $(uname -m))"
command -v node >/dev/null || die "node is missing (apt-get install nodejs)"
keys=$(target_keys) || die "the targets table cannot be read"
mapfile -t targets <<<"$keys"
if [ -n "$only" ]; then
  IFS=, read -r -a wanted <<<"$only"
  for target in "${wanted[@]}"; do
    [[ $'\n'"$keys"$'\n' == *$'\n'"$target"$'\n'* ]] || die "--only: no target $target (the targets: $(printf '%s ' "${targets[@]}"))"
  done
  targets=("${wanted[@]}")
fi
missing=() packages=() tools=() checks=()
# Each missing tool once, and each Debian package once for the one install line.
need() {
  case "$1" in
    /*) [ -e "$1" ] && return 0 ;;
    *) command -v "$1" >/dev/null && return 0 ;;
  esac
  [[ " ${missing[*]} " == *" $1 "* ]] || missing+=("$1")
  [[ " ${packages[*]} " == *" $2 "* ]] || packages+=("$2")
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
[ ${#missing[@]} -eq 0 ] || die "missing ${missing[*]}; apt-get install ${packages[*]}$([ -n "$only" ] || printf '%s' " (or pack some targets alone: --only linux-x64)")"
[ -f node_modules/node-addon-api/package.json ] && [ -f node_modules/node-api-headers/package.json ] ||
  die "node-addon-api and node-api-headers are missing: run npm install first"

# The commit's time for every tool that embeds one; a source tree outside git keeps what is set.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$here" rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
log "SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-unset}"

work=$(mktemp -d "${TMPDIR:-/tmp}/ocs-pack-all.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PACK_WORK=$work

# 1. Versions, before anything is built.
node scripts/release/check-packages.js versions "$here" >&2 || die "the package versions disagree"
version=$(node -p 'require("./package.json").version')
bash scripts/source-build/check-engine-headers.sh >&2

# 2. Each target: built by its recipe, staged as its package folder, checked. A recipe leaves the
# add-on in ROOT/out/onnx_cpu_session.node and the provisioned engine in ROOT/engine/lib/.
engine_license=$(node scripts/source-build/targets.js engine license)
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
  cp "platforms/$target/README.md" LICENSE "$stage/"
  node scripts/source-build/targets.js manifest "$target" >"$stage/package.json"
  node scripts/source-build/targets.js notices "$target" >"$work/notices"
  [ ! -s "$work/notices" ] || cp "$work/notices" "$stage/$(node -p 'require("./scripts/source-build/targets.js").NOTICES')"
  normalize_modes "$stage"
done
for target in "${targets[@]}"; do
  target_list checks "$target" checks
  for check in "${checks[@]}"; do "check_$check" "$target" "$here/build/prebuilt/$target/package"; done
done

log "the toolchain that made them (what a rebuild must match for identical bytes):"
bash scripts/release/toolchain-versions.sh >&2 || die "the toolchain versions cannot be read"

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

# 4. The tarballs: packed into a scratch folder, checked, then moved into OUT. npm packs the files
# in sorted order with a fixed time, but with the modes they have: the main package is packed from
# a copy of the files it lists, with normalised modes, so the checkout's umask does not show.
mkdir -p "$work/dist" "$work/main"
# No package script runs while packing: the main package's prepare (a clone's build) has nothing to
# do in a copy of its files.
pack() { (cd "$1" && npm pack --ignore-scripts --silent --pack-destination "$work/dist" | tail -n 1); }
npm pack --ignore-scripts --dry-run --json --silent | node -e '
  const files = JSON.parse(require("fs").readFileSync(0, "utf8"))[0].files.map((f) => f.path);
  process.stdout.write(files.join("\0") + "\0");
' >"$work/main-files" || die "npm pack --dry-run could not list the main package's files"
(xargs -0 cp --parents -t "$work/main" <"$work/main-files") || die "the main package's files could not be copied"
node scripts/release/user-manifest.js "$work/main" || die "the main package's manifest could not be written"
normalize_modes "$work/main"
main_tgz=$(pack "$work/main")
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
(cd "$work/dist" && sha256sum "${tarballs[@]}" >SHA256SUMS) || die "the checksums could not be written"
for tgz in "${tarballs[@]}" SHA256SUMS; do mv -f "$work/dist/$tgz" "$out_dir/$tgz"; done
(cd "$out_dir" && sha256sum --check --strict --quiet SHA256SUMS) || die "$out_dir/SHA256SUMS does not match the tarballs"
for tgz in "${tarballs[@]}"; do
  printf '%s  %s  %s KiB\n' "$(sha256sum "$out_dir/$tgz" | cut -d' ' -f1)" "$out_dir/$tgz" "$(du -k "$out_dir/$tgz" | cut -f1)"
done
node scripts/release/sizes.js "${tarballs[@]/#/$out_dir/}" >&2
log "done: ${#tarballs[@]} tarballs of $version in $out_dir, listed in $out_dir/SHA256SUMS${only:+ (only $only: not a whole release)}"
