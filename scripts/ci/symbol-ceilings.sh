#!/usr/bin/env bash
# Checks the glibc/libstdc++ floor of prebuilt add-ons: for every TARGET DIR pair (a Linux target of
# platforms/targets.json and its staged package folder), the highest GLIBC_, GLIBCXX_ and CXXABI_
# symbol versions (objdump -T) of each *.node file in DIR and of the engine library beside it
# (under the target's shipped name). Prints them and fails when an add-on needs a version newer
# than the engine does, since the add-on would then refuse to load on a system the engine supports.
#
#   bash scripts/ci/symbol-ceilings.sh TARGET DIR [TARGET DIR...]
# Each file is read with the target's objdump, and must be of the target's ELF machine.
set -euo pipefail
OCS_LOG_NAME='symbol-ceilings'
# shellcheck source=scripts/source-build/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../source-build/common.sh"
[ $# -gt 0 ] && [ $(($# % 2)) -eq 0 ] || die "usage: symbol-ceilings.sh TARGET DIR [TARGET DIR...]"
FAMILIES=(GLIBC GLIBCXX CXXABI)

# The objdump of the target being checked, and the ELF machine (e_machine) its files must be.
tool="" machine=""

# Checks that FILE is of the target's machine.
of_machine() {
  local got
  got=$(od -An -t u2 -j 18 -N 2 "$1" | tr -d ' ')
  [ "$(head -c 4 "$1" | od -An -t x1 | tr -d ' ')" = 7f454c46 ] && [ "$got" = "$machine" ] ||
    die "$1: not an ELF file for machine $machine (machine $got)"
}

# "GLIBC=2.27 GLIBCXX=3.4.22 CXXABI=1.3.11" for FILE; a family it does not use is left out.
ceilings() {
  local versions family top out=""
  of_machine "$1"
  versions=$("$tool" -T "$1") || die "$tool -T $1 failed"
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
while [ $# -gt 0 ]; do
  target=$1 dir=$2
  shift 2
  [ -d "$dir" ] || die "$dir is not a folder"
  [ "$(target_field "$target" binary format)" = elf ] || die "$target: not an ELF target"
  machine=$(target_field "$target" binary machine)
  tool=$(target_field "$target" binary objdump)
  command -v "$tool" >/dev/null ||
    die "$tool is missing (Debian: apt-get install $(target_field "$target" tools "$tool" 2>/dev/null || echo binutils))"
  shipped=$(target_field "$target" engine shipped)
  engine="$dir/$shipped"
  [ -f "$engine" ] || die "$dir has no engine library $shipped"
  shopt -s nullglob
  addons=("$dir"/*.node)
  shopt -u nullglob
  [ ${#addons[@]} -gt 0 ] || die "$dir holds no *.node add-on"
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
        "$tool" -T "$addon" | awk 'NF >= 2 { v = $(NF - 1); gsub(/[()]/, "", v); print v, $NF }' |
          while read -r version symbol; do
            case "$version" in "${family}_"*) newer "${version#"${family}"_}" "$limit" && printf '  %s %s\n' "$version" "$symbol" >&2 ;; esac
          done
        status=1
      fi
    done
  done
done
[ "$status" -eq 0 ] || die "an add-on needs newer symbol versions than the engine library it ships with"
log "every add-on stays within its engine library's symbol versions"
