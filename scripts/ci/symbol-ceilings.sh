#!/usr/bin/env bash
# Checks the glibc/libstdc++ floor of prebuilt add-ons: for every DIR, the highest GLIBC_, GLIBCXX_
# and CXXABI_ symbol versions (objdump -T) of each *.node file in it and of the engine library
# beside it (libonnxruntime.so.1). Prints them and fails when an add-on needs a version newer than
# the engine does, since the add-on would then refuse to load on a system the engine supports.
#
#   bash scripts/ci/symbol-ceilings.sh DIR...
# An x86-64 file is read with objdump, an arm64 one with aarch64-linux-gnu-objdump.
set -euo pipefail
log() { printf 'symbol-ceilings: %s\n' "$*" >&2; }
fail() {
  log "FAIL: $*"
  exit 1
}
[ $# -gt 0 ] || fail "usage: symbol-ceilings.sh DIR..."
FAMILIES=(GLIBC GLIBCXX CXXABI)

# The objdump that reads FILE's machine (ELF e_machine: 62 is x86-64, 183 is AArch64).
objdump_for() {
  local machine tool package
  machine=$(od -An -t u2 -j 18 -N 2 "$1" | tr -d ' ')
  case "$machine" in
    62) tool=objdump package=binutils ;;
    183) tool=aarch64-linux-gnu-objdump package=binutils-aarch64-linux-gnu ;;
    *) fail "$1: not an x86-64 or AArch64 ELF file (machine $machine)" ;;
  esac
  command -v "$tool" >/dev/null || fail "$tool is missing (Debian: apt-get install $package)"
  printf '%s\n' "$tool"
}

# "GLIBC=2.27 GLIBCXX=3.4.22 CXXABI=1.3.11" for FILE; a family it does not use is left out.
ceilings() {
  local tool versions family top out=""
  tool=$(objdump_for "$1")
  versions=$("$tool" -T "$1") || fail "$tool -T $1 failed"
  for family in "${FAMILIES[@]}"; do
    top=$(printf '%s\n' "$versions" | grep -oE "\\b${family}_[0-9]+(\\.[0-9]+)*\\b" | sed "s/^${family}_//" | sort -V | tail -n 1 || true)
    [ -n "$top" ] && out+="$family=$top "
  done
  printf '%s\n' "${out% }"
}

value_of() { # family, "A=1 B=2" -> the version or ""
  local pair
  for pair in $2; do [ "${pair%%=*}" = "$1" ] && printf '%s\n' "${pair#*=}"; done
  return 0
}

# True when version $1 is newer than $2.
newer() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]; }

status=0
for dir in "$@"; do
  [ -d "$dir" ] || fail "$dir is not a folder"
  engine="$dir/libonnxruntime.so.1"
  [ -f "$engine" ] || fail "$dir has no engine library libonnxruntime.so.1"
  shopt -s nullglob
  addons=("$dir"/*.node)
  shopt -u nullglob
  [ ${#addons[@]} -gt 0 ] || fail "$dir holds no *.node add-on"
  engine_top=$(ceilings "$engine")
  printf '%-60s %s\n' "$engine" "$engine_top"
  for addon in "${addons[@]}"; do
    addon_top=$(ceilings "$addon")
    printf '%-60s %s\n' "$addon" "$addon_top"
    for family in "${FAMILIES[@]}"; do
      mine=$(value_of "$family" "$addon_top")
      limit=$(value_of "$family" "$engine_top")
      [ -n "$mine" ] || continue
      if [ -z "$limit" ]; then
        log "$addon needs ${family}_$mine; the engine library needs no $family version at all"
        status=1
      elif newer "$mine" "$limit"; then
        log "$addon needs ${family}_$mine, newer than the engine library's ${family}_$limit:"
        # The symbols that need them: objdump -T puts the version before the symbol's name.
        "$(objdump_for "$addon")" -T "$addon" | awk 'NF >= 2 { v = $(NF - 1); gsub(/[()]/, "", v); print v, $NF }' |
          while read -r version symbol; do
            case "$version" in "${family}_"*) newer "${version#"${family}"_}" "$limit" && printf '  %s %s\n' "$version" "$symbol" >&2 ;; esac
          done
        status=1
      fi
    done
  done
done
[ "$status" -eq 0 ] || fail "an add-on needs newer symbol versions than the engine library it ships with"
log "every add-on stays within its engine library's symbol versions"
