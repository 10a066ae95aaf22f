#!/usr/bin/env bash
# Builds the add-on with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer into its own
# folders (build/cmake-asan, build/asan; build/onnx_cpu_session.node is left alone) and runs the test
# suite against it. Every Node.js process of the run, the test files' own children included, loads
# the instrumented add-on (ONNX_CPU_SESSION_ADDON) under the sanitizer runtime; any report fails the
# script.
#
#   bash scripts/dev/sanitize.sh                      build, then node --test test/*.test.js
#   bash scripts/dev/sanitize.sh test/fuzz.test.js    build, then only the named test files
#   OCS_SANITIZE_ADDON=/x/y.node bash scripts/dev/sanitize.sh ...
#                                                 no build: test an add-on built elsewhere with
#                                                 -DOCS_SANITIZE=ON (how the fault detection is checked)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"

addon="${OCS_SANITIZE_ADDON:-}"
if [ -z "$addon" ]; then
  out="$here/build/asan"
  OCS_BUILD_DIR="${OCS_SANITIZE_BUILD_DIR:-$here/build/cmake-asan}" \
    bash scripts/source-build/build.sh -DOCS_SANITIZE=ON -DOCS_OUTPUT_DIR="$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  addon="$out/onnx_cpu_session.node"
fi
[ -f "$addon" ] || { echo "sanitize: no add-on at $addon" >&2; exit 1; }

# Node.js itself is not instrumented, so the ASan runtime has to be the first library loaded;
# the UBSan runtime comes in as a dependency of the add-on and needs no preloading.
asan_rt=$(g++ -print-file-name=libasan.so)
[ -f "$asan_rt" ] || { echo "sanitize: the ASan runtime ($asan_rt) is missing: apt-get install g++" >&2; exit 1; }

# The examples' models, fetched now, before the sanitizer runtime is preloaded into every process:
# its leak checker would fail the npm and tar that fetch them.
node examples/lib/models.js >/dev/null

reports=$(mktemp -d "${TMPDIR:-/tmp}/ocs-sanitize.XXXXXX")
output="$reports/output.txt"
trap 'rm -rf "$reports"' EXIT

# ASan and LSan reports go to files, one per process (<prefix>.<exe>.<pid>), besides failing the
# process: a child spawned by a test may have its stderr captured and never shown, but its report
# file is still found below.
#  ASan: stop at the first error with exit code 86; leak checking at exit (LeakSanitizer) is on.
#  LSan: the suppressions name only allocation sites inside V8 and OpenSSL (both linked into the
#        node binary), never a frame of the add-on or the engine (scripts/dev/lsan.supp).
#  UBSan: the add-on is built with -fno-sanitize-recover, so the first report ends the process with
#        exit code 87. Loaded beside ASan, the UBSan runtime ignores log_path and always writes to
#        stderr: its reports are found in the output below, and a child's, whose stderr a test
#        captured, fails that test through the exit status.
export LD_PRELOAD="$asan_rt${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:print_summary=1:log_path=$reports/asan:log_exe_name=1"
export LSAN_OPTIONS="suppressions=$here/scripts/dev/lsan.supp:print_suppressions=0:exitcode=86"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:print_summary=1:exitcode=87"
export ONNX_CPU_SESSION_ADDON="$addon"

echo "sanitize: add-on $addon"
echo "sanitize: LD_PRELOAD=$LD_PRELOAD"
echo "sanitize: ASAN_OPTIONS=$ASAN_OPTIONS"
echo "sanitize: LSAN_OPTIONS=$LSAN_OPTIONS"
echo "sanitize: UBSAN_OPTIONS=$UBSAN_OPTIONS"

start=$SECONDS
if [ $# -gt 0 ]; then files=("$@"); else files=(test/*.test.js); fi
set +e
node --test "${files[@]}" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
set -e
echo "sanitize: finished in $((SECONDS - start)) s with exit status $status"

found=0
shopt -s nullglob
for report in "$reports"/asan.node.*; do
  found=1
  echo "sanitize: sanitizer report $(basename "$report"):" >&2
  cat "$report" >&2
done
# Other programs a test starts (a shell, coreutils) inherit the preloaded runtime as well; they
# cannot load the add-on, so what LeakSanitizer says about them is shown by name only.
for report in "$reports"/asan.*; do
  case "$(basename "$report")" in asan.node.*) ;; *) echo "sanitize: not Node.js, ignored: $(basename "$report")" >&2 ;; esac
done
# Also what reached the visible output (a test may print a child's stderr when it fails).
if grep -qE 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:' "$output"; then
  found=1
  echo "sanitize: the output above holds a sanitizer report" >&2
fi
# shellcheck source=scripts/dev/verdict.sh
source "$here/scripts/dev/verdict.sh"
suite_verdict sanitize "$status" "$([ "$found" -eq 0 ] || echo "sanitizer reports found")" ", no sanitizer report"
