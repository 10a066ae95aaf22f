#!/usr/bin/env bash
# The Windows stage: the packed main and win32-x64 tarballs, installed for win32 into an empty
# project (npm --os=win32 --cpu=x64, no install scripts), used under Wine with the official Windows
# Node.js as a Windows user would: CommonJS, ESM (named and default), the command-line runner, a
# model path with spaces and non-ASCII characters, model bytes, request errors, hundreds of runs in
# flight, a worker thread, a process exiting with runs in flight and a host executable with another
# file name; every value must match the Linux build's to the bit. Then the project's own test suite
# under Wine (scripts/ci/windows/suite.sh) against the add-on and engine DLL of that installed
# platform package.
#
#   bash scripts/ci/windows.sh DIST      DIST holds the tarballs of npm run pack:all
#
# Everything lives in build/ci-windows/ (the Wine prefix too), never in the user's home but for the
# shared download cache; no Wine process is left running however the stage ends.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here" || exit 1
# shellcheck source=scripts/ci/windows/common.sh
source scripts/ci/windows/common.sh
# Non-ASCII file names and arguments cross from Linux to Windows programs as UTF-8.
export LC_ALL=C.UTF-8

dist=$(cd "${1:?usage: windows.sh DIST}" && pwd) || exit 1
version=$(node -p 'require("./package.json").version')
win32_package=$(target_field win32-x64 package)
main_tgz="$dist/onnx-cpu-session-$version.tgz"
win32_tgz="$dist/$win32_package-$version.tgz"
for tgz in "$main_tgz" "$win32_tgz"; do
  [ -f "$tgz" ] || { win_log "FAIL: $tgz is missing: run npm run pack:all -- $dist first"; exit 1; }
done
win_need_wine || exit 1

work="$here/build/ci-windows"
rm -rf "$work/project" "$work/logs"
mkdir -p "$work/logs"
trap win_stop_wine EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
passed=0 failed=0
pass() {
  passed=$((passed + 1))
  win_log "  ok $1"
}
fail() {
  failed=$((failed + 1))
  win_log "  FAIL $1"
}
show() {
  local f
  for f in "$@"; do
    if [ -s "$f" ]; then sed 's/^/    | /' "$f" | tail -n 25 >&2; fi
  done
}

# 1. The Windows Node.js and a prefix reporting Windows 10.
node_exe=$(win_node_exe) || { win_log "FAIL: no checked node.exe"; exit 1; }
win_prefix "$work/prefix" || { win_log "FAIL: the Wine prefix could not be made"; exit 1; }
win_log "Wine $(wine --version), Node.js $WIN_NODE_VERSION for Windows, prefix $WINEPREFIX"

# 2. An empty project that depends on the main tarball, the platform packages given as local
# tarballs, installed for win32 x64 without install scripts.
project="$work/project"
node scripts/ci/project.js "$project" "$dist" windows-check win32-x64
platform_flags=(--os="$(target_field win32-x64 os)" --cpu="$(target_field win32-x64 cpu)")
if (cd "$project" && npm install --no-audit --no-fund --prefer-offline "${platform_flags[@]}" --ignore-scripts >"$work/logs/install.log" 2>&1); then
  pass "npm install ${platform_flags[*]} --ignore-scripts of the packed tarballs"
else
  fail "npm install of the packed tarballs for win32"
  show "$work/logs/install.log"
  exit 1
fi
platform_dir="$project/node_modules/$win32_package"
engine_dll=$(target_field win32-x64 engine shipped)
if [ -f "$platform_dir/onnx_cpu_session.node" ] && [ -f "$platform_dir/$engine_dll" ] &&
  [ ! -e "$project/node_modules/$(target_field linux-x64 package)" ] && [ ! -e "$project/node_modules/onnx-cpu-session/build" ]; then
  pass "$win32_package installed (add-on and $engine_dll), no Linux package, nothing built"
else
  fail "the win32 install holds the wrong packages: $(cd "$project/node_modules" && printf '%s ' *)"
fi
cp scripts/ci/distribution/check.cjs scripts/ci/distribution/check.mjs scripts/ci/windows/checks.cjs scripts/ci/windows/exit.cjs \
  scripts/ci/windows/worker-only.cjs "$project/"

# 3. The expected values: the Linux build of this checkout on the same input.
export DIST_INPUT="5.1,3.5,1.4,0.2" DIST_EXPECT_VERSION="$version"
DIST_EXPECT_PROBABILITIES=$(node scripts/ci/distribution/check.cjs --from "$here") || { win_log "FAIL: the Linux build does not run the model"; exit 1; }
export DIST_EXPECT_PROBABILITIES DIST_EXPECT_BINARY="\\node_modules\\$win32_package\\"
win_log "Linux build: $DIST_EXPECT_PROBABILITIES"

# 4. The user's checks, each a Windows process under Wine with a time limit.
cd "$project" || exit 1
log="$work/logs"
if win_run 120 "$log/cjs" "$node_exe" check.cjs; then
  pass "CommonJS: $(cat "$log/cjs.stdout")"
else
  fail "CommonJS require and run"
  show "$log/cjs.stdout" "$log/cjs.stderr"
fi
if win_run 120 "$log/esm" "$node_exe" check.mjs; then
  pass "ESM, named and default imports: $(cat "$log/esm.stdout")"
else
  fail "ESM import and run"
  show "$log/esm.stdout" "$log/esm.stderr"
fi
node -e 'require("node:fs").writeFileSync(process.argv[1], new Float32Array(process.argv[2].split(",").map(Number)))' features.bin "$DIST_INPUT"
if win_run 120 "$log/cli" "$node_exe" 'node_modules\onnx-cpu-session\bin\onnx-cpu-session.js' run --input features=features.bin --json &&
  node check.cjs --compare "$log/cli.stdout" >"$log/cli.compare" 2>&1; then
  pass "command-line runner: $(cat "$log/cli.compare")"
else
  fail "the command-line runner did not print the expected probabilities"
  show "$log/cli.stdout" "$log/cli.stderr" "$log/cli.compare"
fi

models="$work/project/Zoë/моделі"
mkdir -p "$models"
cp node_modules/onnx-cpu-session/models/classifier.onnx "$models/model 1.onnx"
status=0
win_run 300 "$log/checks" "$node_exe" checks.cjs "$(win_path "$models")" || status=$?
while IFS= read -r line; do
  what=$(node -e 'const r = JSON.parse(process.argv[1]); console.log(`${r.check}: ${r.detail}`)' "$line" 2>/dev/null) || continue
  case "$line" in
    '{"check":'*'"ok":true'*) pass "$what" ;;
    *) fail "$what" ;;
  esac
done <"$log/checks.stdout"
if [ "$status" -ne 0 ] && ! grep -q '"ok":false' "$log/checks.stdout"; then
  fail "checks.cjs ended with status $status"
  show "$log/checks.stdout" "$log/checks.stderr"
fi

crash_marks='terminate called|Aborted|Segmentation fault|FATAL ERROR|Fatal error|napi_fatal|Unhandled exception|page fault|wine: '
status=0
win_run 120 "$log/exit" "$node_exe" exit.cjs "$(win_path "$models/model 1.onnx")" 7 || status=$?
if [ "$status" -eq 7 ] && ! grep -Eq "$crash_marks" "$log/exit.stdout" "$log/exit.stderr"; then
  pass "a process that exits with 300 runs in flight keeps its exit status (7) and prints no crash"
else
  fail "exit with runs in flight: status $status (expected 7)"
  show "$log/exit.stdout" "$log/exit.stderr"
fi

if win_run 120 "$log/worker-only" "$node_exe" worker-only.cjs "$(win_path "$models/model 1.onnx")" &&
  ! grep -Eq "$crash_marks" "$log/worker-only.stdout" "$log/worker-only.stderr"; then
  pass "$(cat "$log/worker-only.stdout")"
else
  fail "a process whose workers alone loaded the add-on"
  show "$log/worker-only.stdout" "$log/worker-only.stderr"
fi

renamed="$work/project/my-electron-like-app.exe"
cp "$node_exe" "$renamed"
if win_run 120 "$log/renamed" "$renamed" check.cjs; then
  pass "a host executable named $(basename "$renamed"): $(cat "$log/renamed.stdout")"
else
  fail "the add-on under a renamed node.exe"
  show "$log/renamed.stdout" "$log/renamed.stderr"
fi
cd "$here" || exit 1

# 5. The project's own test suite under Wine, against the add-on of the package installed above.
if timeout --kill-after=20 900 bash scripts/ci/windows/suite.sh "$platform_dir"; then
  pass "the test suite under Wine"
else
  fail "the test suite under Wine"
fi

if timeout --kill-after=20 600 bash scripts/ci/windows/examples.sh "$dist"; then pass "the OCR and VAD examples under Wine print what they print on Linux"; else fail "the OCR and VAD examples under Wine"; fi
win_log "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
