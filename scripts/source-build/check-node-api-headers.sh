#!/usr/bin/env bash
# Verifies the Node-API headers kept under third_party/node-addon-api and
# third_party/node-api-headers (a CI stage): each folder against its SHA256SUMS, no file the list
# does not name, and, where npm installed the pinned package (a clone after npm install), every
# kept file equal to that package's own copy at the version package.json pins.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { printf 'check-node-api-headers: FAIL: %s\n' "$*" >&2; exit 1; }
checked=0
# usage: check FOLDER PACKAGE FILE_IN_FOLDER=FILE_IN_PACKAGE...
check() {
  local folder=$1 package=$2 dir="$here/third_party/$1" pair kept theirs pinned installed
  shift 2
  [ -s "$dir/SHA256SUMS" ] || fail "$dir/SHA256SUMS is missing or empty"
  (cd "$dir" && sha256sum --check --strict --quiet SHA256SUMS) || fail "a file under $dir differs from SHA256SUMS"
  local listed present
  listed=$(cut -d' ' -f3- "$dir/SHA256SUMS" | LC_ALL=C sort)
  present=$(cd "$dir" && find . -type f ! -name SHA256SUMS ! -name README.md ! -name .gitattributes | sed 's#^\./##' | LC_ALL=C sort)
  [ "$listed" = "$present" ] || fail "the files under $dir differ from those SHA256SUMS lists:
$(diff <(printf '%s\n' "$listed") <(printf '%s\n' "$present") || true)"
  checked=$((checked + $(printf '%s\n' "$listed" | wc -l)))
  pinned=$(node -p 'require(process.argv[1]).devDependencies[process.argv[2]] || ""' "$here/package.json" "$package")
  [ -n "$pinned" ] || fail "package.json pins no $package in devDependencies"
  [ -f "$here/node_modules/$package/package.json" ] || return 0
  installed=$(node -p 'require(process.argv[1]).version' "$here/node_modules/$package/package.json")
  [ "$installed" = "$pinned" ] || fail "node_modules holds $package $installed, package.json pins $pinned: run npm install"
  for pair in "$@"; do
    kept="$dir/${pair%%=*}" theirs="$here/node_modules/$package/${pair#*=}"
    cmp -s "$kept" "$theirs" || fail "third_party/$folder/${pair%%=*} differs from $package $pinned's ${pair#*=}"
  done
}
check node-addon-api node-addon-api LICENSE.md=LICENSE.md napi.h=napi.h napi-inl.h=napi-inl.h napi-inl.deprecated.h=napi-inl.deprecated.h
api_headers=(LICENSE=LICENSE)
for file in "$here"/third_party/node-api-headers/include/*.h; do api_headers+=("include/${file##*/}=include/${file##*/}"); done
check node-api-headers node-api-headers "${api_headers[@]}"
# A header the pinned package has and the kept copy lacks.
if [ -d "$here/node_modules/node-api-headers/include" ]; then
  theirs=$(cd "$here/node_modules/node-api-headers/include" && find . -type f | LC_ALL=C sort)
  ours=$(cd "$here/third_party/node-api-headers/include" && find . -type f | LC_ALL=C sort)
  [ "$theirs" = "$ours" ] || fail "third_party/node-api-headers/include/ holds other files than node-api-headers' include/:
$(diff <(printf '%s\n' "$ours") <(printf '%s\n' "$theirs") || true)"
fi
printf 'check-node-api-headers: %s files match SHA256SUMS and the pinned packages\n' "$checked"
