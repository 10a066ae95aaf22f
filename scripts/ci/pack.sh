#!/usr/bin/env bash
# Makes the four release tarballs (scripts/release/pack-all.sh: builds and checks the prebuilt x64,
# arm64 and Windows x64 add-ons, checks every tarball's contents), then installs them into empty projects and
# uses the package as a user would: require, one inference on the shipped model, the command-line
# runner and the TypeScript typings.
#   - prebuilt: the main tarball with its platform packages; nothing may be compiled, the add-on
#     comes from onnx-cpu-session-linux-x64 and the arm64 package is left out;
#   - source: the same with --omit=optional; the install script builds the add-on (the engine
#     library comes from the verified per-user cache, so no engine download on a provisioned
#     machine).
# The platform packages are given to npm as local tarballs through "overrides", so neither install
# asks the registry for them. With a folder as argument, the checked tarballs are copied there.
set -euo pipefail
keep_dir=${1:+$(mkdir -p "$1" && cd "$1" && pwd)}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
log() { printf 'pack: %s\n' "$*" >&2; }
fail() {
  log "FAIL: $*"
  exit 1
}
[ -x node_modules/.bin/tsc ] || fail "TypeScript is missing: run npm install first"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1. The tarballs, checked by the release script itself.
bash scripts/release/pack-all.sh "$work/dist" >"$work/sums.txt" || fail "scripts/release/pack-all.sh failed"
cat "$work/sums.txt" >&2
version=$(node -p 'require("./package.json").version')
main_tgz="$work/dist/onnx-cpu-session-$version.tgz"
x64_tgz="$work/dist/onnx-cpu-session-linux-x64-$version.tgz"
arm64_tgz="$work/dist/onnx-cpu-session-linux-arm64-$version.tgz"
win32_tgz="$work/dist/onnx-cpu-session-win32-x64-$version.tgz"

# 2. An empty project that depends on the main tarball, the platform packages pinned to theirs.
make_project() {
  mkdir -p "$1"
  node -e '
    const [dir, main, x64, arm64, win32] = process.argv.slice(1);
    const pkg = {
      name: "pack-check", version: "1.0.0", private: true,
      dependencies: { "onnx-cpu-session": `file:${main}` },
      overrides: {
        "onnx-cpu-session-linux-x64": `file:${x64}`, "onnx-cpu-session-linux-arm64": `file:${arm64}`,
        "onnx-cpu-session-win32-x64": `file:${win32}`,
      },
    };
    require("fs").writeFileSync(require("path").join(dir, "package.json"), JSON.stringify(pkg, null, 2) + "\n");
  ' "$1" "$main_tgz" "$x64_tgz" "$arm64_tgz" "$win32_tgz"
}

# The user checks are the registry stage's own (scripts/ci/distribution/): the CommonJS one
# compares the shipped model's output with the repository build's.
checks="$here/scripts/ci/distribution"
export DIST_INPUT="5.1,3.5,1.4,0.2" DIST_EXPECT_VERSION="$version"
DIST_EXPECT_PROBABILITIES=$(node "$checks/check.cjs" --from "$here") || fail "the repository's own build does not run the model"
export DIST_EXPECT_PROBABILITIES

# 3. Prebuilt: installed without any compilation.
prebuilt="$work/prebuilt"
make_project "$prebuilt"
log "installing with the platform packages (prebuilt)"
(cd "$prebuilt" && npm install --no-audit --no-fund --prefer-offline >"$work/install-prebuilt.log" 2>&1) ||
  { cat "$work/install-prebuilt.log" >&2; fail "npm install of the tarballs failed"; }
installed="$prebuilt/node_modules/onnx-cpu-session"
[ -f "$prebuilt/node_modules/onnx-cpu-session-linux-x64/onnx_cpu_session.node" ] || fail "onnx-cpu-session-linux-x64 was not installed"
[ ! -e "$prebuilt/node_modules/onnx-cpu-session-linux-arm64" ] || fail "onnx-cpu-session-linux-arm64 was installed on an x64 machine"
[ ! -e "$prebuilt/node_modules/onnx-cpu-session-win32-x64" ] || fail "onnx-cpu-session-win32-x64 was installed on Linux"
[ ! -e "$installed/build" ] && [ ! -e "$installed/engine" ] || fail "the install built the add-on although the prebuilt one fits"
cp "$checks/check.cjs" "$checks/typed.mts" "$checks/tsconfig.json" "$prebuilt/"
(cd "$prebuilt" && DIST_EXPECT_BINARY=/node_modules/onnx-cpu-session-linux-x64/ node check.cjs) ||
  fail "the installed package (prebuilt) does not load or run"
(cd "$prebuilt" && npx --no-install onnx-cpu-session describe) >"$work/describe.txt" || fail "npx onnx-cpu-session describe failed"
grep -Eq '^input +features +float32 +\[1, 4\]$' "$work/describe.txt" || { cat "$work/describe.txt" >&2; fail "the runner did not describe the shipped model"; }
log "prebuilt install: no build, loads, runs, npx onnx-cpu-session describe ok"

(cd "$prebuilt" && "$here/node_modules/.bin/tsc" -p . && DIST_EXPECT_BINARY=/node_modules/onnx-cpu-session-linux-x64/ node typed.mjs) ||
  fail "a TypeScript file does not compile against the installed typings, or does not run"
log "typings: ok"

# 4. Source: optional dependencies left out, so the install script builds the add-on.
source="$work/source"
make_project "$source"
log "installing with --omit=optional (builds the add-on from source)"
(cd "$source" && npm install --no-audit --no-fund --prefer-offline --omit=optional >"$work/install-source.log" 2>&1) ||
  { cat "$work/install-source.log" >&2; fail "npm install --omit=optional of the main tarball failed"; }
[ ! -e "$source/node_modules/onnx-cpu-session-linux-x64" ] || fail "--omit=optional still installed onnx-cpu-session-linux-x64"
[ -f "$source/node_modules/onnx-cpu-session/build/onnx_cpu_session.node" ] || fail "the install built no add-on"
cp "$checks/check.cjs" "$source/"
(cd "$source" && DIST_EXPECT_BINARY=/node_modules/onnx-cpu-session/build/ node check.cjs) ||
  fail "the installed package (built from source) does not load or run"
log "source install: built, loads, runs"

if [ -n "$keep_dir" ]; then
  cp "$main_tgz" "$x64_tgz" "$arm64_tgz" "$win32_tgz" "$keep_dir/" && log "tarballs kept in $keep_dir"
fi
log "all checks passed"
