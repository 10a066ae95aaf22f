#!/usr/bin/env bash
# CI stage: the release tarballs are reproducible. They are built a second time from a clone of
# this commit in another folder (a longer path), under another umask, time zone and locale, with
# empty npm, engine and Zig caches, and compared with a first build (scripts/release/
# compare-builds.js): any difference fails the stage, naming the tarball, the member and where in
# the member (offset, and section for an ELF, PE or Mach-O file). SHA256SUMS must match as well.
#
#   bash scripts/ci/reproducible.sh DIST      DIST: the first build (the pack stage keeps it in dist/)
#   bash scripts/ci/reproducible.sh           builds the first one here too
# The second build is of the commit (HEAD): uncommitted changes to tracked files are refused.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
OCS_LOG_NAME=reproducible
# shellcheck source=scripts/source-build/common.sh
source "$here/scripts/source-build/common.sh"
command -v git >/dev/null || die "git is missing (Debian: apt-get install git)"
git rev-parse --git-dir >/dev/null 2>&1 || die "$here is not a git checkout: the second build clones its commit"
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  die "tracked files have uncommitted changes: the second build is of the commit, so commit or stash them first"
commit=$(git rev-parse HEAD)
start=$SECONDS

work=$(mktemp -d "${TMPDIR:-/tmp}/ocs-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "${1:-}" ]; then
  first=$(cd "$1" && pwd)
else
  log "first build, here"
  first="$work/first"
  bash scripts/release/pack-all.sh "$first" >/dev/null || die "the first build failed"
fi
[ -f "$first/SHA256SUMS" ] || die "$first has no SHA256SUMS: it is not the output of npm run pack:all"

# The second build: another folder and path length, umask, time zone and locale, and caches that
# start empty (npm's, the engine's and Zig's, which lives in the clone's build/zig).
clone="$work/a-second-checkout-in-a-folder-with-a-longer-path/onnx-cpu-session"
git clone --quiet --no-hardlinks "$here" "$clone" || die "git clone of $here failed"
git -C "$clone" checkout --quiet --detach "$commit" || die "checking out $commit failed"
mkdir -p "$work/npm-cache" "$work/engine-cache" "$work/second"
log "second build of $commit in $clone (umask 0077, TZ=Pacific/Chatham, empty caches)"
(
  umask 0077
  export TZ=Pacific/Chatham LC_ALL=C npm_config_cache="$work/npm-cache" ONNX_CPU_SESSION_CACHE="$work/engine-cache"
  export XDG_CACHE_HOME="$work/xdg-cache"
  unset SOURCE_DATE_EPOCH
  cd "$clone"
  npm install --no-audit --no-fund --ignore-scripts >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; die "npm install in the clone failed"; }
  bash scripts/release/pack-all.sh "$work/second" >"$work/second.log" 2>&1 ||
    { tail -n 40 "$work/second.log" >&2; die "the second build failed"; }
)

node scripts/release/compare-builds.js "$first" "$work/second" ||
  die "the two builds differ (above: the tarball, the member and where); see docs/verifying-releases.md"
cmp -s "$first/SHA256SUMS" "$work/second/SHA256SUMS" || die "the two builds' SHA256SUMS differ"
log "both builds of $commit are identical ($(wc -l <"$first/SHA256SUMS") tarballs); the second took $((SECONDS - start)) s"
