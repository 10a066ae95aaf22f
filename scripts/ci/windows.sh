#!/usr/bin/env bash
# A Windows stage: the packed main tarball and the target's platform tarball, installed for win32
# into an empty project (npm --os=win32 --cpu=CPU, no install scripts), used under Debian 13's Wine
# 10 (in a cached trixie chroot, scripts/ci/windows/chroot.sh) with every pinned official Windows
# Node.js of the target, as a Windows user would: CommonJS, ESM (named and default), the
# command-line runner, a model path with spaces and non-ASCII characters, model bytes, request
# errors and a missing model, hundreds of runs in flight, a worker thread, a process exiting with
# runs in flight and a host executable with another file name; every value must match the Linux
# build's to the bit.
#   - win32-x64 (the default): Node.js 22, 24 and 26; then, under the newest, the project's own
#     test suite (scripts/ci/windows/suite.sh) against the add-on and engine DLL of that installed
#     platform package, and the OCR and VAD examples (scripts/ci/windows/examples.sh);
#   - win32-arm64: the arm64 Wine in an arm64 chroot under qemu-user (QEMU_CPU=neoverse-n1), with
#     Node.js 22 and 26 for Windows on arm64; the checks only (each process takes 10 to 20 s there).
#
#   bash scripts/ci/windows.sh DIST [TARGET]      DIST holds the tarballs of npm run pack:all
#
# Runs as root (the chroot). The chroot and its Wine prefix are built from nothing on a new machine
# (minutes; for arm64, under emulation, far more) and kept in the per-user cache; the project
# lives in build/ci-windows/TARGET/. No Wine process and no mount is left however the stage ends.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here" || exit 1
dist=$(cd "${1:?usage: windows.sh DIST [TARGET]}" && pwd) || exit 1
export WIN_TARGET=${2:-win32-x64}
# shellcheck source=scripts/ci/windows/common.sh
source scripts/ci/windows/common.sh
# Non-ASCII file names and arguments cross from Linux to Windows programs as UTF-8.
export LC_ALL=C.UTF-8

version=$(node -p 'require("./package.json").version')
win32_package=$(target_field "$WIN_TARGET" package)
main_tgz="$dist/onnx-cpu-session-$version.tgz"
win32_tgz="$dist/$win32_package-$version.tgz"
for tgz in "$main_tgz" "$win32_tgz"; do
  [ -f "$tgz" ] || { win_log "FAIL: $tgz is missing: run npm run pack:all -- $dist first"; exit 1; }
done
pins=$(target_keys "$WIN_TARGET" node pins) || exit 1
mapfile -t node_versions < <(sort -V <<<"$pins")
newest=${node_versions[-1]}

work="$here/build/ci-windows/$WIN_TARGET"
rm -rf --one-file-system "$work/project" "$work/logs"
mkdir -p "$work/logs"
trap win_cleanup EXIT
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

# 1. The chroot with Wine (from the cache, else built), and its prefix.
started=$SECONDS
win_need_wine || { win_log "FAIL: no $WIN_ARCH chroot with Wine"; exit 1; }
win_prefix "$work/prefix"
win_log "$WIN_TARGET: $(win_chroot_exec / wine --version) in $WIN_CHROOT, ready in $((SECONDS - started)) s"

# 2. An empty project that depends on the main tarball, the platform packages given as local
# tarballs, installed for the target without install scripts.
project="$work/project"
node scripts/ci/project.js "$project" "$dist" windows-check "$WIN_TARGET"
platform_flags=(--os="$(target_field "$WIN_TARGET" os)" --cpu="$(target_field "$WIN_TARGET" cpu)")
if (cd "$project" && npm install --no-audit --no-fund --prefer-offline "${platform_flags[@]}" --ignore-scripts >"$work/logs/install.log" 2>&1); then
  pass "npm install ${platform_flags[*]} --ignore-scripts of the packed tarballs"
else
  fail "npm install of the packed tarballs for $WIN_TARGET"
  show "$work/logs/install.log"
  exit 1
fi
platform_dir="$project/node_modules/$win32_package"
engine_dll=$(target_field "$WIN_TARGET" engine shipped)
others=()
for key in $(target_keys); do
  [ "$key" = "$WIN_TARGET" ] || [ ! -e "$project/node_modules/$(target_field "$key" package)" ] || others+=("$key")
done
if [ -f "$platform_dir/onnx_cpu_session.node" ] && [ -f "$platform_dir/$engine_dll" ] &&
  [ ${#others[@]} -eq 0 ] && [ ! -e "$project/node_modules/onnx-cpu-session/build" ]; then
  pass "$win32_package installed (add-on and $engine_dll), no other platform package, nothing built"
else
  fail "the $WIN_TARGET install holds the wrong packages: $(cd "$project/node_modules" && printf '%s ' *)"
fi
cp scripts/ci/distribution/check.cjs scripts/ci/distribution/check.mjs scripts/ci/windows/checks.cjs scripts/ci/windows/exit.cjs \
  scripts/ci/windows/worker-only.cjs "$project/"

# 3. The expected values: the Linux build of this checkout on the same input.
export DIST_INPUT="5.1,3.5,1.4,0.2" DIST_EXPECT_VERSION="$version"
DIST_EXPECT_PROBABILITIES=$(node scripts/ci/distribution/check.cjs --from "$here") || { win_log "FAIL: the Linux build does not run the model"; exit 1; }
export DIST_EXPECT_PROBABILITIES DIST_EXPECT_BINARY="\\node_modules\\$win32_package\\"
win_log "Linux build: $DIST_EXPECT_PROBABILITIES"
models="$project/Zoë/моделі"
mkdir -p "$models"
cp "$project/node_modules/onnx-cpu-session/models/classifier.onnx" "$models/model 1.onnx"
node -e 'require("node:fs").writeFileSync(process.argv[1], new Float32Array(process.argv[2].split(",").map(Number)))' "$project/features.bin" "$DIST_INPUT"
crash_marks='terminate called|Aborted|Segmentation fault|FATAL ERROR|Fatal error|napi_fatal|Unhandled exception|page fault|wine: '

# 4. The user's checks under one Windows Node.js, each a Windows process under Wine with a time
# limit; their output in LOG/.
# usage: user_checks LOG
user_checks() {
  local log=$1 node_exe status line what renamed
  mkdir -p "$log"
  node_exe=$(win_node_exe) || { fail "no checked node.exe $WIN_NODE_VERSION for $WIN_TARGET"; return; }
  cd "$project" || exit 1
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
  if win_run 120 "$log/cli" "$node_exe" 'node_modules\onnx-cpu-session\bin\onnx-cpu-session.js' run --input features=features.bin --json &&
    node check.cjs --compare "$log/cli.stdout" >"$log/cli.compare" 2>&1; then
    pass "command-line runner: $(cat "$log/cli.compare")"
  else
    fail "the command-line runner did not print the expected probabilities"
    show "$log/cli.stdout" "$log/cli.stderr" "$log/cli.compare"
  fi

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

  renamed="$log/my-electron-like-app.exe"
  cp "$node_exe" "$renamed"
  if win_run 120 "$log/renamed" "$renamed" check.cjs; then
    pass "a host executable named $(basename "$renamed"): $(cat "$log/renamed.stdout")"
  else
    fail "the add-on under a renamed node.exe"
    show "$log/renamed.stdout" "$log/renamed.stderr"
  fi
  cd "$here" || exit 1
}

for node_version in "${node_versions[@]}"; do
  export WIN_NODE_VERSION=$node_version
  win_log "$WIN_TARGET, Node.js $node_version for Windows:"
  started=$SECONDS
  user_checks "$work/logs/$node_version"
  win_log "$WIN_TARGET, Node.js $node_version: the checks took $((SECONDS - started)) s"
done
cd "$here" || exit 1

# 5. Windows x64 only: the project's own test suite and the examples, under the newest Node.js.
if [ "$WIN_TARGET" = win32-x64 ]; then
  export WIN_NODE_VERSION=$newest
  if timeout --kill-after=20 900 bash scripts/ci/windows/suite.sh "$platform_dir"; then
    pass "the test suite under Wine, Node.js $newest"
  else
    fail "the test suite under Wine, Node.js $newest"
  fi
  if timeout --kill-after=20 600 bash scripts/ci/windows/examples.sh "$dist"; then
    pass "the OCR and VAD examples under Wine (Node.js $newest) print what they print on Linux"
  else
    fail "the OCR and VAD examples under Wine"
  fi
fi
win_log "$WIN_TARGET: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
