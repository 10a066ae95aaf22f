# shellcheck shell=bash
# The closing verdict of a test suite run under a check of its own (the sanitizers,
# scripts/dev/sanitize.sh; the cut engine table, scripts/ci/engine-table.sh), sourced by both.
#
#   suite_verdict NAME STATUS FINDING PASSED
#     FINDING not empty: "NAME: FAILED: FINDING", exit 1 (what the check found comes first, even
#     when the suite failed as well); otherwise STATUS not 0: "NAME: FAILED: the tests failed",
#     exit STATUS; otherwise "NAME: passed PASSED".
suite_verdict() {
  local name=$1 status=$2 finding=$3 passed=$4
  if [ -n "$finding" ]; then
    echo "$name: FAILED: $finding" >&2
    exit 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "$name: FAILED: the tests failed (status $status)" >&2
    exit "$status"
  fi
  echo "$name: passed$passed"
}
