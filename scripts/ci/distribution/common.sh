#!/usr/bin/env bash
# Shared by the distribution stage and its sub-stages (sourced, never run): logging, the results
# file every check writes one line to, PATHs with build tools hidden, empty user projects that
# install from the local registry, and which platform packages an install brought. The pinned
# official Node.js binaries are the targets table's (pinned_node, scripts/source-build/common.sh).

OCS_LOG_NAME=distribution
# shellcheck source=scripts/source-build/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../source-build/common.sh"
dist_log() { log "$@"; }

# One line per check in $DIST_RESULTS: "pass<TAB>sub-stage<TAB>what" or "fail<TAB>sub-stage<TAB>why".
dist_pass() {
  printf 'pass\t%s\t%s\n' "$DIST_STAGE" "$1" >>"$DIST_RESULTS"
  dist_log "  ok [$DIST_STAGE] $1"
}
dist_fail() {
  printf 'fail\t%s\t%s\n' "$DIST_STAGE" "$1" >>"$DIST_RESULTS"
  dist_log "  FAIL [$DIST_STAGE] $1"
}

# Runs a command with its output to a log file; on failure shows the log's tail.
# usage: dist_quiet LOGFILE COMMAND...
dist_quiet() {
  local logfile=$1
  shift
  if "$@" >"$logfile" 2>&1; then return 0; fi
  local status=$?
  dist_log "  command failed (exit $status): $*; last lines of $logfile:"
  tail -n 30 "$logfile" | sed 's/^/    | /' >&2
  return "$status"
}

# The last lines of a log, indented; a log that was never written is said so.
show_log() {
  if [ -f "$1" ]; then
    tail -n "${2:-25}" "$1" | sed 's/^/    | /' >&2
  else
    printf '    | (no %s)\n' "${1##*/}" >&2
  fi
}

# Is NAME a build tool the stage hides? $1 = name, $2 = "compilers" (compilers, make, apt-get,
# dpkg-deb, cmake), or "packaging" (apt-get, dpkg-deb, apt only: a machine that can build but
# not fetch system packages), or "no-cxx" (everything of "compilers" except cmake).
dist_hidden_tool() {
  local name=$1 set=$2
  case "$name" in
    apt | apt-get | dpkg-deb) return 0 ;;
  esac
  [ "$set" = packaging ] && return 1
  case "$name" in
    cmake | cmake3 | ccmake) [ "$set" = compilers ] && return 0 || return 1 ;;
  esac
  case "$name" in
    cc | c++ | gcc | g++ | c89 | c99 | cpp | make | gmake | clang* | \
      gcc-[0-9]* | g++-[0-9]* | cpp-[0-9]* | c++-[0-9]* | \
      gnatgcc | *-gnatgcc | *-cc | *-c++ | *-gcc | *-g++ | *-gcc-[0-9]* | *-g++-[0-9]* | *-clang* | *-cpp | *-cpp-[0-9]*)
      return 0
      ;;
  esac
  return 1
}

# Makes DIR a folder of symlinks to every executable on the current PATH (the first of each name,
# as the shell would find it) except the hidden tools of SET, and prints DIR.
# usage: dist_make_path DIR SET
dist_make_path() {
  local dir=$1 set=$2 entry file name
  mkdir -p "$dir"
  local IFS=:
  for entry in $PATH; do
    [ -d "$entry" ] || continue
    for file in "$entry"/*; do
      name=${file##*/}
      [ -x "$file" ] && [ ! -d "$file" ] || continue
      [ -e "$dir/$name" ] || [ -L "$dir/$name" ] && continue
      dist_hidden_tool "$name" "$set" && continue
      ln -s "$file" "$dir/$name"
    done
  done
  printf '%s\n' "$dir"
}

# Checks that the tools SET hides are not found on PATH=DIR, and that node and npm are.
# usage: dist_check_path DIR SET
dist_check_path() {
  local dir=$1 set=$2 tool found=()
  local hidden=(apt-get dpkg-deb)
  [ "$set" = packaging ] || hidden+=(cc c++ gcc g++ g++-12 gcc-12 x86_64-linux-gnu-g++ x86_64-linux-gnu-gcc aarch64-linux-gnu-g++ clang clang++ make)
  [ "$set" = compilers ] && hidden+=(cmake)
  for tool in "${hidden[@]}"; do
    if PATH=$dir command -v "$tool" >/dev/null 2>&1; then found+=("$tool"); fi
  done
  for tool in node npm npx; do
    PATH=$dir command -v "$tool" >/dev/null 2>&1 || found+=("missing:$tool")
  done
  [ "$set" = compilers ] || PATH=$dir command -v cmake >/dev/null 2>&1 || found+=("missing:cmake")
  if [ "$set" = packaging ]; then
    PATH=$dir command -v g++ >/dev/null 2>&1 || found+=("missing:g++")
  fi
  if [ ${#found[@]} -gt 0 ]; then
    printf '%s\n' "${found[*]}"
    return 1
  fi
}

# Makes DIR an empty project whose .npmrc points at the local registry, with its own npm cache
# (so every tarball of an install comes through the registry in this run).
# usage: dist_new_project DIR
dist_new_project() {
  local dir=$1
  mkdir -p "$dir"
  printf '{ "name": "distribution-check", "version": "1.0.0", "private": true }\n' >"$dir/package.json"
  {
    printf 'registry=%s/\n' "$DIST_REGISTRY"
    printf 'cache=%s\n' "$dir/.npm-cache"
    printf 'audit=false\nfund=false\nupdate-notifier=false\nloglevel=notice\n'
  } >"$dir/.npmrc"
}

# Which platform packages an install put into PROJECT: prints their targets (e.g. "linux-x64"), or
# "none".
dist_platform_packages() {
  local dir=$1 found=() target keys
  keys=$(target_keys) || return 1
  for target in $keys; do
    [ -f "$dir/node_modules/$(target_field "$target" package)/package.json" ] && found+=("$target")
  done
  if [ ${#found[@]} -gt 0 ]; then printf '%s\n' "${found[*]}"; else printf 'none\n'; fi
}

now() { printf '%s\n' "$EPOCHREALTIME"; }
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
