#!/usr/bin/env bash
# CI hosts stage: the package under the other JavaScript hosts and in bundles. Installs the pinned
# bun, deno and esbuild of scripts/ci/hosts/tools (npm ci from its lockfile, no install scripts;
# x64 Linux, as the pack stage),
# installs the packed tarballs of dist/ into an empty project with --ignore-scripts, then:
#   - node, bun and deno each run the CommonJS check, the exit with runs in flight, the ES-module
#     check and the command-line runner (deno with the permissions docs/hosts-and-bundlers.md names, then with
#     read access narrowed and without --allow-ffi);
#   - an esbuild bundle with the package external runs from another folder with node_modules
#     beside it; a bundle that took the loader in, shipped alone, must say to mark it external;
#   - the test suite under bun test and deno test, file by file (node --test stays the suite's
#     closing runner: the test stage).
# Each sub-stage runs under a timeout and prints its time. Settings: HOSTS_TIMEOUT (seconds per
# sub-stage, default 600: a whole suite under Bun or Deno took about 200 s on a 15-core machine),
# HOSTS_DIST (another folder of tarballs instead of dist/).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
lib="$here/scripts/ci/hosts"
OCS_LOG_NAME=hosts
# shellcheck source=scripts/source-build/common.sh
source "$here/scripts/source-build/common.sh"
limit=${HOSTS_TIMEOUT:-600}
[[ "$limit" =~ ^[0-9]+$ ]] || die "HOSTS_TIMEOUT must be a number of seconds"
version=$(node -p 'require(process.argv[1]).version' "$here/package.json")
dist=${HOSTS_DIST:-$here/dist}
work=$(mktemp -d "${TMPDIR:-/tmp}/hosts.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One sub-stage: its name, then the command (a function of this script or a program), run in a
# bash of its own under the time limit.
sub() {
  local name=$1 start=$SECONDS status=0
  shift
  log "--- $name"
  timeout --kill-after=10 "$limit" bash -c 'set -euo pipefail; "$@"' sub "$@" || status=$?
  [ "$status" -eq 0 ] || die "$name (status $status; 124 is the ${limit} s time limit)"
  log "--- $name passed in $((SECONDS - start)) s"
}
export -f log die
export OCS_LOG_NAME
export here lib work

# --- tools: the pinned hosts and bundler, verified against the lockfile's integrity hashes ---------
install_tools() {
  (cd "$lib/tools" && npm ci --ignore-scripts --no-audit --no-fund --prefer-offline >"$work/tools.log" 2>&1) ||
    { cat "$work/tools.log" >&2; return 1; }
}
export -f install_tools
sub tools install_tools
# The binaries of the platform packages themselves: the wrappers' install scripts are not run.
tools="$lib/tools/node_modules"
BUN="$tools/@oven/bun-linux-x64/bin/bun" DENO="$tools/@deno/linux-x64-glibc/deno" ESBUILD="$tools/@esbuild/linux-x64/bin/esbuild"
export BUN DENO ESBUILD
log "bun $("$BUN" --version), $("$DENO" --version | head -1), esbuild $("$ESBUILD" --version)"

# --- the packed package, installed as a user would, without install scripts ------------------------
# The main tarball and every target's platform package (scripts/ci/project.js pins them all).
have_tarballs() {
  local target
  [ -f "$dist/onnx-cpu-session-$version.tgz" ] || return 1
  for target in $(node "$here/scripts/source-build/targets.js" keys); do
    [ -f "$dist/$(node "$here/scripts/source-build/targets.js" get "$target" package)-$version.tgz" ] || return 1
  done
}
if ! have_tarballs; then
  [ -z "${HOSTS_DIST:-}" ] || die "$dist lacks the tarballs of $version"
  sub pack bash "$here/scripts/release/pack-all.sh" "$dist"
fi
project="$work/project"
host_package=$(node "$here/scripts/source-build/targets.js" get "$(node -p 'process.platform + "-" + process.arch')" package)
install_project() {
  node "$here/scripts/ci/project.js" "$project" "$dist" hosts-check
  (cd "$project" && npm install --ignore-scripts --no-audit --no-fund --prefer-offline >"$work/project.log" 2>&1) ||
    { cat "$work/project.log" >&2; return 1; }
  [ -f "$project/node_modules/$host_package/onnx_cpu_session.node" ] || { log "the prebuilt package was not installed"; return 1; }
  cp "$lib/check.cjs" "$lib/check.mjs" "$project/"
}
export project dist host_package
export -f install_project
sub project install_project

# --- each host: CommonJS, exit with runs in flight, ES module, the command-line runner ------------
# Deno's permissions are those of docs/hosts-and-bundlers.md: --allow-ffi to load the add-on, --allow-read for the package
# and the models (and the C-library detection's reads).
DENO_RUN=("$DENO" run --allow-ffi --allow-read)
check_host() {
  local -a run=("$@")
  cd "$project"
  "${run[@]}" check.cjs
  local status=0
  "${run[@]}" check.cjs --exit >"$work/exit.out" 2>&1 || status=$?
  cat "$work/exit.out" >&2
  [ "$status" -eq 0 ] || { log "exit with runs in flight ended with status $status (128+n: signal n)"; return 1; }
  "${run[@]}" check.mjs
  "${run[@]}" node_modules/onnx-cpu-session/bin/onnx-cpu-session.js describe >"$work/describe.txt"
  grep -Eq '^input +features +float32 +\[1, 4\]$' "$work/describe.txt" || { cat "$work/describe.txt" >&2; log "the runner did not describe the shipped model"; return 1; }
  "${run[@]}" node_modules/onnx-cpu-session/bin/onnx-cpu-session.js run --json >"$work/run.json"
  node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); if (!JSON.stringify(r).includes("probabilities")) process.exit(1);' "$work/run.json" ||
    { cat "$work/run.json" >&2; log "the runner's run printed no probabilities"; return 1; }
}
export -f check_host
sub "node: package" check_host node
sub "bun: package" check_host "$BUN"
sub "deno: package" check_host "${DENO_RUN[@]}"

# Deno refusing a capability: read access narrowed to the project (the C-library detection is
# refused, the prebuilt still loads), and no --allow-ffi (the loader's own Error names it).
deno_permissions() {
  cd "$project"
  "$DENO" run --allow-ffi --allow-read="$project" check.cjs
  local status=0
  "$DENO" run --allow-read check.cjs >"$work/no-ffi.out" 2>&1 || status=$?
  [ "$status" -ne 0 ] && grep -q 'ONNX_CPU_SESSION_NO_BINARY\|no compiled add-on could be loaded' "$work/no-ffi.out" &&
    grep -q 'Under Deno the add-on loads with --allow-ffi' "$work/no-ffi.out" && ! grep -q -- '--omit=optional' "$work/no-ffi.out" ||
    { cat "$work/no-ffi.out" >&2; log "without --allow-ffi the loader's Error does not name the permission alone"; return 1; }
  log "deno without --allow-ffi: the loader names the permissions"
}
export -f deno_permissions
sub "deno: permissions" deno_permissions

# --- bundles ----------------------------------------------------------------------------------------
bundles() {
  local out="$work/bundles" expected
  mkdir -p "$out/shipped" "$out/alone"
  cp "$lib/app.js" "$project/app.js"
  expected=$(cd "$project" && node app.js node_modules/onnx-cpu-session/models/classifier.onnx)
  # The package external, shipped with node_modules beside the bundle, run from another folder.
  (cd "$project" && "$ESBUILD" app.js --bundle --platform=node --log-level=warning --external:onnx-cpu-session --outfile="$out/shipped/app.js")
  cp -r "$project/node_modules" "$out/shipped/"
  local model="$out/shipped/node_modules/onnx-cpu-session/models/classifier.onnx" got
  got=$(cd "$work" && node "$out/shipped/app.js" "$model")
  [ "$got" = "$expected" ] || { log "the bundle with the package external printed \"$got\", not \"$expected\""; return 1; }
  log "esbuild, package external: $got"
  # The loader taken into the bundle, shipped alone: its Error must say what to do instead.
  (cd "$project" && "$ESBUILD" app.js --bundle --platform=node --log-level=error --outfile="$out/alone/app.js")
  local status=0
  (cd "$work" && node "$out/alone/app.js" "$model") >"$work/alone.out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || { cat "$work/alone.out" >&2; log "the swallowing bundle ended with status $status, not 1"; return 1; }
  grep -q 'onnx-cpu-session was bundled' "$work/alone.out" && grep -q -- '--external:onnx-cpu-session' "$work/alone.out" &&
    ! grep -q -- '--omit=optional' "$work/alone.out" || { cat "$work/alone.out" >&2; log "the swallowing bundle's message does not say to mark the package external"; return 1; }
  log "esbuild, loader bundled: says to mark the package external"
}
export -f bundles
sub bundles bundles

# --- the test suite, file by file -------------------------------------------------------------------
suite() {
  local name=$1 file rc start failed=()
  shift
  cd "$here"
  for file in test/*.test.js; do
    rc=0 start=$SECONDS
    "$@" "./$file" >"$work/suite.log" 2>&1 || rc=$?
    if [ "$rc" -ne 0 ]; then
      tail -n 60 "$work/suite.log" >&2
      failed+=("$file")
    fi
    log "$name $file: $([ "$rc" -eq 0 ] && echo ok || echo "FAILED ($rc)") in $((SECONDS - start)) s"
  done
  [ ${#failed[@]} -eq 0 ] || { log "$name: failed: ${failed[*]}"; return 1; }
}
export -f suite
# bun test stops a test after 5 s by default; the suite's own limits apply instead.
sub "bun: suite" suite "bun test" "$BUN" test --timeout 240000
sub "deno: suite" suite "deno test" "$DENO" test -A --no-check
log "all checks passed"
