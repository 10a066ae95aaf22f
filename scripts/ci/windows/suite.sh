#!/usr/bin/env bash
# The project's own test suite (test/*.test.js) run under Wine with a pinned official Windows
# Node.js (WIN_NODE_VERSION, default the win32-x64 target's default), against the Windows x64
# add-on loaded as a build from source (build/ beside its DLL).
#
#   bash scripts/ci/windows/suite.sh [ADDON_DIR [TEST_FILE...]]
#
# ADDON_DIR holds onnx_cpu_session.node (and onnxruntime.dll, else the provisioned one is used),
# such as the platform package the Windows stage installed from its tarball;
# without it the add-on is cross-built first (MinGW-w64, see cmake/x86_64-w64-mingw32.cmake).
# TEST_FILEs (such as test/runs.test.js) narrow the run; by default every test/*.test.js runs.
# Everything lives under build/ci-windows/suite (the staged tree, an empty model cache for the
# examples, the output), with the Wine of the Windows stage's amd64 chroot (chroot.sh).
# Exits non-zero when a test fails or the run exceeds its budget (OCS_WINDOWS_SUITE_SECONDS,
# default 780; the whole suite took 220 to 340 s on 2 cores). No Wine process is left running.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
# shellcheck source=scripts/ci/windows/common.sh
source "$root/scripts/ci/windows/common.sh"

budget=${OCS_WINDOWS_SUITE_SECONDS:-780}
work=$root/build/ci-windows/suite
stage=$work/tree

# The chroot's mounts (when this script made them) are undone on every exit path.
trap win_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
win_need_wine
node_exe=$(win_node_exe)

if [ $# -gt 0 ]; then
  addon_dir=$(cd "$1" && pwd)
  shift
else
  win_log "cross-building the Windows add-on"
  bash "$root/scripts/source-build/provision-engine.sh" win32-x64
  cmake -S "$root" -B "$root/build/win32-x64/cmake" -DCMAKE_TOOLCHAIN_FILE="$root/$(target_field win32-x64 toolchain)" \
    -DCMAKE_BUILD_TYPE=Release -DOCS_PREBUILT=ON -DOCS_ENGINE_DIR="$root/build/engine/win32-x64" \
    -DOCS_OUTPUT_DIR="$root/build/win32-x64/out" >/dev/null
  cmake --build "$root/build/win32-x64/cmake" --target onnx_cpu_session -j4 >/dev/null
  addon_dir=$root/build/win32-x64/out
fi
addon=$addon_dir/onnx_cpu_session.node
dll_name=$(target_field win32-x64 engine shipped)
dll=$addon_dir/$dll_name
[ -f "$dll" ] || dll=$root/build/engine/win32-x64/lib/$dll_name
[ -f "$addon" ] || { win_log "no onnx_cpu_session.node in $addon_dir"; exit 1; }
[ -f "$dll" ] || { win_log "no $dll_name beside $addon, and none provisioned (bash scripts/source-build/provision-engine.sh win32-x64)"; exit 1; }

# The staged tree: what the tests read, and the Windows add-on where the loader looks for a build
# from source. The repository's own build/ is not copied (it holds the Linux add-on).
win_log "staging the test tree in $stage, with $addon and $dll as its build from source"
rm -rf --one-file-system "$stage"
# The example tests that run on Windows need no model (those that do need Linux tools and are
# skipped there); the cache is the stage's own so that nothing lands in the prefix's profile.
rm -rf "$work/cache"
mkdir -p "$stage/build" "$work/cache"
for item in package.json index.js index.mjs index.d.ts index.d.mts lib bin platforms scripts test examples models node_modules; do
  cp -r "$root/$item" "$stage/"
done
cp "$addon" "$dll" "$stage/build/"

# Wine keeps what it writes outside the prefix (menu entries, links to the user's folders) under
# HOME: give it one of the stage's own.
export HOME=$work/home
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
mkdir -p "$HOME"
win_prefix "$root/build/ci-windows/prefix"

files=()
if [ $# -gt 0 ]; then
  for f in "$@"; do
    case "$f" in test/*.test.js) [ -f "$stage/test/$(basename "$f")" ] ;; *) false ;; esac || { win_log "not a test file: $f"; exit 2; }
    files+=("test\\$(basename "$f")")
  done
else
  for f in "$stage"/test/*.test.js; do files+=("test\\$(basename "$f")"); done
fi

# The Windows run sees none of the Linux-only settings (another add-on, a preloaded sanitizer).
unset ONNX_CPU_SESSION_ADDON LD_PRELOAD
export ONNX_CPU_SESSION_CACHE
ONNX_CPU_SESSION_CACHE=$(win_path "$work/cache")
out=$work/output
win_log "running ${#files[@]} test files under Wine (budget $budget s)"
started=$SECONDS
status=0
(cd "$stage" && win_run "$budget" "$out" "$node_exe" --test --test-reporter=tap "${files[@]}") || status=$?
cat "$out.stdout"
if [ -s "$out.stderr" ]; then
  echo '--- stderr'
  cat "$out.stderr"
fi
echo '--- summary (Windows x64 under Wine, Node.js' "$WIN_NODE_VERSION)"
grep -aE "^# (tests|suites|pass|fail|cancelled|skipped|todo|duration_ms) " "$out.stdout" || true
echo "windows suite: exit status $status after $((SECONDS - started)) s"
[ "$status" -ne 124 ] || win_log "the suite ran past its budget of $budget s"
exit "$status"
