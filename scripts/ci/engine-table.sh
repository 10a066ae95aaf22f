#!/usr/bin/env bash
# CI stage: the whole test suite with the engine's API table cut at the end of version 20, the
# version the add-on asks the 1.20.1 engine for (scripts/ci/engine-table-cut.cc, preloaded into
# every process). An add-on call to any later entry (one that newer headers declare, the engine
# lacks) aborts the process that made it with the entry's name and fails the stage, even where a
# test keeps that child's output to itself. Fails as well when no process was handed the cut table.
#
#   bash scripts/ci/engine-table.sh [TEST FILES...]    (default: test/*.test.js)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"

# The shim is built with the tools, against the same headers as the add-on.
OCS_BUILD_TOOLS=1 bash scripts/source-build/build.sh >/dev/null
shim="$here/build/ci/libengine_table_cut.so"
[ -f "$shim" ] || { echo "engine-table: no $shim after the build" >&2; exit 1; }

log=$(mktemp "${TMPDIR:-/tmp}/ocs-engine-table.XXXXXX")
trap 'rm -f "$log"' EXIT
if [ $# -gt 0 ]; then files=("$@"); else files=(test/*.test.js); fi

start=$SECONDS
set +e
LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD:}$shim" OCS_ENGINE_TABLE_LOG="$log" node --test "${files[@]}"
status=$?
set -e
echo "engine-table: the suite ended with status $status in $((SECONDS - start)) s"

tables=$(grep -c '^table ' "$log" || true)
finding=
if grep -q '^trap ' "$log"; then
  finding="the add-on called entries past the engine's version-20 table"
  grep '^trap ' "$log" | awk '{ print "engine-table: entry " $3 ($4 == "-" ? "" : " (" $4 ")") ", process " $2 }' | sort -u >&2
elif [ "$tables" -eq 0 ]; then
  finding="no process was handed the cut table (the shim was not in use)"
fi
# shellcheck source=scripts/dev/verdict.sh
source "$here/scripts/dev/verdict.sh"
suite_verdict engine-table "$status" "$finding" "; $tables processes ran on the table cut at $(awk 'NR == 1 { print $3 }' "$log") entries"
