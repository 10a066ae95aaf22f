#!/usr/bin/env bash
# CI distribution stage: what a user gets from a registry. Serves the packed tarballs of dist/ (the
# main package and every target's platform package) from a local registry server (verdaccio, 127.0.0.1, a fresh storage folder) and installs
# them into empty projects whose PATH lacks compilers, make, cmake, apt-get and dpkg-deb: the
# prebuilt path with and without install scripts, the official Node.js binaries of each supported
# major, arm64 under emulation, the macOS packages as npm installs them for a Mac (--os=darwin),
# then the build from source (npm install --omit=optional, which builds nothing, then npx
# onnx-cpu-session build) and its failure without a compiler, the verification guide's fetch and
# check of the published tarballs as written, and last every package manager
# (distribution/managers.sh: npm, pnpm, yarn 1 and 4, bun), a Linux lockfile used on a Mac, and
# the install from the tarballs themselves that the guide gives before the first release.
# Ends with a table of tarball sizes and install times, and "distribution: N passed, M failed".
#
# Usage: bash scripts/ci/distribution.sh   (runs npm run pack:all first when dist/ lacks the
# tarballs of the current version). Settings: ONNX_CPU_SESSION_CACHE (verified downloads, default
# ~/.cache/onnx-cpu-session), DISTRIBUTION_TIMEOUT (seconds per sub-stage, default 600),
# DISTRIBUTION_DIST (another folder of tarballs to check instead of dist/), DISTRIBUTION_STAGES
# (the sub-stages to run, in order, e.g. "managers lockfile"; default all of them).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
lib="$here/scripts/ci/distribution"
# shellcheck source=distribution/common.sh
source "$lib/common.sh"

export DIST_STAGE=setup
stage_timeout=${DISTRIBUTION_TIMEOUT:-600}
[[ "$stage_timeout" =~ ^[0-9]+$ ]] || { dist_log "FAIL [setup]: DISTRIBUTION_TIMEOUT must be a number of seconds"; exit 1; }
cache=$(ocs_cache)
version=$(node -p 'require(process.argv[1]).version' "$here/package.json")
dist=${DISTRIBUTION_DIST:-$here/dist}
host_target=$(node -p 'process.platform + "-" + process.arch')
names=("onnx-cpu-session")
keys=$(target_keys) || { dist_log "FAIL [setup]: the targets table cannot be read"; exit 1; }
for target in $keys; do names+=("$(target_field "$target" package)"); done

work=$(mktemp -d "${TMPDIR:-/tmp}/distribution.XXXXXX")
registry_pid=
stage_pid=
cleanup() {
  if [ -n "$stage_pid" ]; then
    kill "$stage_pid" 2>/dev/null || true # timeout passes it on to the whole sub-stage
    wait "$stage_pid" 2>/dev/null || true
  fi
  if [ -n "$registry_pid" ]; then
    kill "$registry_pid" 2>/dev/null || true
    wait "$registry_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export DIST_RESULTS="$work/results" DIST_TIMES="$work/times" DIST_WORK="$work" DIST_VERSION="$version" DIST_CACHE="$cache"
DIST_TARBALLS=$(realpath -m "$dist")
export DIST_TARBALLS
: >"$DIST_RESULTS"
: >"$DIST_TIMES"

summary() {
  local passed failed skipped
  passed=$(grep -c '^pass' "$DIST_RESULTS" || true)
  failed=$(grep -c '^fail' "$DIST_RESULTS" || true)
  skipped=$(grep -c '^skip' "$DIST_RESULTS" || true)
  if [ "$failed" -gt 0 ]; then
    dist_log "failed checks:"
    awk -F'\t' '$1 == "fail" { printf "  [%s] %s\n", $2, $3 }' "$DIST_RESULTS" >&2
  fi
  if [ "$skipped" -gt 0 ]; then
    echo "distribution: $passed passed, $failed failed, $skipped skipped"
  else
    echo "distribution: $passed passed, $failed failed"
  fi
  [ "$failed" -eq 0 ]
}
# A setup step that cannot go on: one line naming it, then the summary.
fatal() {
  dist_fail "$1"
  summary || true
  exit 1
}

# --- the tarballs -------------------------------------------------------------------------------
have_tarballs() {
  local name
  for name in "${names[@]}"; do [ -f "$dist/$name-$version.tgz" ] || return 1; done
}
if ! have_tarballs; then
  [ -z "${DISTRIBUTION_DIST:-}" ] || fatal "$dist lacks the tarballs of $version"
  node -e 'process.exit(require(process.argv[1]).scripts?.["pack:all"] ? 0 : 1)' "$here/package.json" ||
    fatal "dist/ lacks the tarballs of $version and package.json has no pack:all script"
  dist_log "dist/ lacks the tarballs of $version: npm run pack:all"
  (cd "$here" && npm run pack:all) >&2 || fatal "npm run pack:all failed"
  have_tarballs || fatal "npm run pack:all wrote no $version tarballs to dist/"
fi
for name in "${names[@]}"; do
  tgz="$dist/$name-$version.tgz"
  packed=$(stat -c %s "$tgz")
  unpacked=$(tar -tvzf "$tgz" | awk '{ s += $3 } END { print s + 0 }')
  printf 'size\t%s\t%s\t%s\n' "$name" "$packed" "$unpacked" >>"$DIST_TIMES"
done

# --- the expected values, from the repository's own build ----------------------------------------
export DIST_INPUT="5.1,3.5,1.4,0.2"
DIST_EXPECT_PROBABILITIES=$(node "$lib/check.cjs" --from "$here") ||
  fatal "the repository's own build does not run the model (build it first: npm install)"
export DIST_EXPECT_PROBABILITIES
dist_log "expected probabilities for [$DIST_INPUT] (repository build): $DIST_EXPECT_PROBABILITIES"

# --- Float16Array: its tests under the pinned Node.js 26, against the repository's own build -------
node26_version=$(node "$here/scripts/source-build/targets.js" keys "$host_target" node pins | grep -m1 '^26\.') ||
  fatal "no pinned Node.js 26 for the Float16Array tests"
node26=$(pinned_node "$host_target" "$node26_version") ||
  fatal "the official Node.js $node26_version could not be had or failed its SHA-256 check"
if (cd "$here" && "$node26" --test --test-reporter=tap test/float16.test.js test/cli.test.js) >"$work/float16.log" 2>&1 &&
  grep -q '^# fail 0$' "$work/float16.log" && grep -q '^# skipped 0$' "$work/float16.log"; then
  dist_pass "Float16Array tests under Node.js $("$node26" --version): $(grep -m1 '^# pass ' "$work/float16.log" | cut -c3-), none skipped"
else
  dist_fail "the Float16Array tests under Node.js 26 failed or were skipped"
  tail -n 30 "$work/float16.log" | sed 's/^/    | /' >&2
fi

# --- PATHs without the build tools ----------------------------------------------------------------
export DIST_PATH_COMPILERS DIST_PATH_PACKAGING DIST_PATH_NO_CXX
DIST_PATH_COMPILERS=$(dist_make_path "$work/path-compilers" compilers)
DIST_PATH_PACKAGING=$(dist_make_path "$work/path-packaging" packaging)
DIST_PATH_NO_CXX=$(dist_make_path "$work/path-no-cxx" no-cxx)
for set in compilers packaging no-cxx; do
  dir="$work/path-$set"
  if left=$(dist_check_path "$dir" "$set"); then
    dist_pass "PATH without the $set tools: command -v finds none of them, node and npm present"
  else
    fatal "PATH without the $set tools is wrong: $left"
  fi
done

# --- the registry server ----------------------------------------------------------------------------
# verdaccio from its own pinned manifest and lockfile, installed once per lockfile into the cache,
# run by the official Node.js 22 binary (it needs 22 or later, whatever node this machine has).
lock_sum=$(cat "$lib/registry/package.json" "$lib/registry/package-lock.json" | sha256sum | cut -c1-16)
server_dir="$cache/registry-server/$lock_sum"
if [ ! -x "$server_dir/node_modules/.bin/verdaccio" ]; then
  dist_log "installing the registry server (npm ci of $lib/registry) into $server_dir"
  rm -rf "$server_dir.tmp" && mkdir -p "$server_dir.tmp"
  cp "$lib/registry/package.json" "$lib/registry/package-lock.json" "$server_dir.tmp/"
  dist_quiet "$work/registry-ci.log" bash -c 'cd "$1" && npm ci --ignore-scripts --no-audit --no-fund' _ "$server_dir.tmp" ||
    fatal "npm ci of the registry server failed"
  rm -rf "$server_dir" && mv "$server_dir.tmp" "$server_dir"
fi
server_node=$(pinned_node "$host_target") ||
  fatal "the official Node.js for the registry server ($host_target's default) could not be had or failed its SHA-256 check"
server=("$server_node" "$server_dir/node_modules/verdaccio/bin/verdaccio")
upstream=$(npm config get registry)
[[ "$upstream" =~ ^https?:// ]] || fatal "npm config get registry gave no URL: $upstream"
mkdir -p "$work/registry/storage"
free_port() {
  node -e 'const s = require("node:net").createServer(); s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}
start_registry() {
  local port=$1 config="$work/registry/config.yaml"
  # Written at run time: the uplink is this machine's own registry setting.
  cat >"$config" <<YAML
storage: $work/registry/storage
auth:
  htpasswd:
    file: $work/registry/htpasswd
    max_users: -1
uplinks:
  upstream:
    url: $upstream
    timeout: 120s
    max_fails: 5
packages:
  'onnx-cpu-session':
    access: \$all
    publish: \$all
  'onnx-cpu-session-*':
    access: \$all
    publish: \$all
  '**':
    access: \$all
    proxy: upstream
max_body_size: 500mb
log: { type: stdout, format: pretty, level: warn }
YAML
  "${server[@]}" --config "$config" --listen "127.0.0.1:$port" >"$work/registry/server.log" 2>&1 &
  registry_pid=$!
  for _ in $(seq 1 60); do
    if node -e 'fetch(process.argv[1], { signal: AbortSignal.timeout(2000) }).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))' \
      "http://127.0.0.1:$port/-/ping" 2>/dev/null; then return 0; fi
    kill -0 "$registry_pid" 2>/dev/null || break
    sleep 0.5
  done
  kill "$registry_pid" 2>/dev/null || true
  wait "$registry_pid" 2>/dev/null || true
  registry_pid=
  return 1
}
for attempt in 1 2 3; do
  port=$(free_port)
  if start_registry "$port"; then break; fi
  dist_log "the registry server did not answer on 127.0.0.1:$port (attempt $attempt):"
  tail -n 15 "$work/registry/server.log" | sed 's/^/    | /' >&2
done
[ -n "$registry_pid" ] || fatal "the registry server did not start"
export DIST_REGISTRY="http://127.0.0.1:$port"
export DIST_REGISTRY_STORAGE="$work/registry/storage"
dist_pass "registry server verdaccio $("${server[@]}" --version 2>/dev/null | tail -n 1) on $DIST_REGISTRY, proxying the rest to this machine's registry"

# --- publish ----------------------------------------------------------------------------------------
DIST_STAGE=publish
mkdir -p "$work/publish"
token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
printf 'registry=%s/\n//127.0.0.1:%s/:_authToken=%s\n' "$DIST_REGISTRY" "$port" "$token" >"$work/publish/.npmrc"
for name in "${names[@]}"; do
  if dist_quiet "$work/publish/$name.log" bash -c 'cd "$1" && npm publish "$2" --registry "$3/"' _ "$work/publish" "$dist/$name-$version.tgz" "$DIST_REGISTRY"; then
    got=$(cd "$work/publish" && npm view "$name@$version" version --registry "$DIST_REGISTRY/" 2>/dev/null || true)
    [ "$got" = "$version" ] && dist_pass "published $name@$version" || fatal "$name@$version is not served after publishing (npm view gave '$got')"
  else
    fatal "npm publish of $name-$version.tgz was refused"
  fi
done

# --- the sub-stages, each under its own time limit ------------------------------------------------
run_stage() {
  local name=$1 start=$EPOCHREALTIME status=0
  dist_log "::: sub-stage $name (limit ${stage_timeout} s)"
  # In the background and waited for, so that an interrupt reaches the trap at once.
  DIST_STAGE=$name timeout -k 20 "$stage_timeout" bash "$lib/stages.sh" "$name" &
  stage_pid=$!
  wait "$stage_pid" || status=$?
  stage_pid=
  local took
  took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  printf 'stage\t%s\t%s\n' "$name" "$took" >>"$DIST_TIMES"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    DIST_STAGE=$name dist_fail "timed out after $stage_timeout s"
  elif [ "$status" -ne 0 ]; then
    DIST_STAGE=$name dist_fail "stopped early (exit $status); see the lines above"
  fi
  dist_log "::: sub-stage $name: ${took} s"
}
# The install with --ignore-scripts goes first: it fills the registry's copies of the proxied
# dependencies, so the two timed installs after it meet the same warm registry.
all_stages="ignore-scripts prebuilt node-majors arm64 macos source no-compiler verify managers lockfile interim"
for name in ${DISTRIBUTION_STAGES:-$all_stages}; do
  [[ " $all_stages " == *" $name "* ]] || fatal "DISTRIBUTION_STAGES names no sub-stage $name (the sub-stages: $all_stages)"
  run_stage "$name"
done

# --- report ----------------------------------------------------------------------------------------
DIST_STAGE=report
node "$lib/report.js" "$DIST_TIMES"
summary
