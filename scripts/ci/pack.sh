#!/usr/bin/env bash
# Makes the three release tarballs (scripts/release/pack-all.sh: builds and checks the prebuilt x64
# and arm64 add-ons, checks every tarball's contents), then installs them into empty projects and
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

# 2. An empty project that depends on the main tarball, the platform packages pinned to theirs.
make_project() {
  mkdir -p "$1"
  node -e '
    const [dir, main, x64, arm64] = process.argv.slice(1);
    const pkg = {
      name: "pack-check", version: "1.0.0", private: true,
      dependencies: { "onnx-cpu-session": `file:${main}` },
      overrides: { "onnx-cpu-session-linux-x64": `file:${x64}`, "onnx-cpu-session-linux-arm64": `file:${arm64}` },
    };
    require("fs").writeFileSync(require("path").join(dir, "package.json"), JSON.stringify(pkg, null, 2) + "\n");
  ' "$1" "$main_tgz" "$x64_tgz" "$arm64_tgz"
}

cat >"$work/check.js" <<'JS'
'use strict';
// Run from a user project: the package loads, reports its release and runs the shipped model.
const assert = require('node:assert/strict');
const path = require('node:path');
const addon = require('onnx-cpu-session');
assert.deepEqual(Object.keys(addon), ['__release__', 'OrtSession']);
assert.equal(addon.__release__, require('onnx-cpu-session/package.json').version);
const { toTypedArray, runAsync } = require('onnx-cpu-session/tensor');
const model = path.join(path.dirname(require.resolve('onnx-cpu-session/package.json')), 'models', 'classifier.onnx');
const session = new addon.OrtSession(model);
const out = session.GetOutputsInfo().probabilities;
runAsync(session, { features: { data: Float32Array.of(5.1, 3.5, 1.4, 0.2) } }).then((outputs) => {
  const p = toTypedArray(outputs.probabilities, out.type);
  assert.equal(p.length, 3);
  assert.ok(Math.abs(p.reduce((a, b) => a + b, 0) - 1) < 1e-5, `probabilities sum to 1: ${p}`);
  console.log(`one inference: [${Array.from(p, (v) => v.toFixed(4)).join(', ')}]`);
});
JS

# 3. Prebuilt: installed without any compilation.
prebuilt="$work/prebuilt"
make_project "$prebuilt"
log "installing with the platform packages (prebuilt)"
(cd "$prebuilt" && npm install --no-audit --no-fund --prefer-offline >"$work/install-prebuilt.log" 2>&1) ||
  { cat "$work/install-prebuilt.log" >&2; fail "npm install of the tarballs failed"; }
installed="$prebuilt/node_modules/onnx-cpu-session"
[ -f "$prebuilt/node_modules/onnx-cpu-session-linux-x64/onnx_cpu_session.node" ] || fail "onnx-cpu-session-linux-x64 was not installed"
[ ! -e "$prebuilt/node_modules/onnx-cpu-session-linux-arm64" ] || fail "onnx-cpu-session-linux-arm64 was installed on an x64 machine"
[ ! -e "$installed/build" ] && [ ! -e "$installed/engine" ] || fail "the install built the add-on although the prebuilt one fits"
cp "$work/check.js" "$prebuilt/" && (cd "$prebuilt" && node check.js) || fail "the installed package (prebuilt) does not load or run"
(cd "$prebuilt" && npx --no-install onnx-cpu-session describe) >"$work/describe.txt" || fail "npx onnx-cpu-session describe failed"
grep -Eq '^input +features +float32 +\[1, 4\]$' "$work/describe.txt" || { cat "$work/describe.txt" >&2; fail "the runner did not describe the shipped model"; }
log "prebuilt install: no build, loads, runs, npx onnx-cpu-session describe ok"

cat >"$prebuilt/typed.ts" <<'TS'
import { OrtSession, TensorDataType, type RunOutputs } from 'onnx-cpu-session';
import { toTypedArray } from 'onnx-cpu-session/tensor';
const session = new OrtSession('model.onnx');
session.Run({ features: { data: new Float32Array(4), shape: [1, 4] } }, (err, outputs) => {
  if (err) throw err;
  const all: RunOutputs = outputs;
  const p: Float32Array = toTypedArray(all.probabilities, TensorDataType.FLOAT);
  console.log(p.length);
});
// @ts-expect-error the outputs are ArrayBuffers
const wrong: Float32Array = ({} as RunOutputs).probabilities;
console.log(wrong);
TS
printf '{ "compilerOptions": { "strict": true, "noEmit": true, "target": "es2020", "lib": ["es2020", "dom"], "module": "node16", "moduleResolution": "node16", "types": [] }, "files": ["typed.ts"] }\n' >"$prebuilt/tsconfig.json"
(cd "$prebuilt" && "$here/node_modules/.bin/tsc" -p .) || fail "a TypeScript file does not compile against the installed typings"
log "typings: ok"

# 4. Source: optional dependencies left out, so the install script builds the add-on.
source="$work/source"
make_project "$source"
log "installing with --omit=optional (builds the add-on from source)"
(cd "$source" && npm install --no-audit --no-fund --prefer-offline --omit=optional >"$work/install-source.log" 2>&1) ||
  { cat "$work/install-source.log" >&2; fail "npm install --omit=optional of the main tarball failed"; }
[ ! -e "$source/node_modules/onnx-cpu-session-linux-x64" ] || fail "--omit=optional still installed onnx-cpu-session-linux-x64"
[ -f "$source/node_modules/onnx-cpu-session/build/onnx_cpu_session.node" ] || fail "the install built no add-on"
cp "$work/check.js" "$source/" && (cd "$source" && node check.js) || fail "the installed package (built from source) does not load or run"
log "source install: built, loads, runs"

if [ -n "$keep_dir" ]; then
  cp "$main_tgz" "$x64_tgz" "$arm64_tgz" "$keep_dir/" && log "tarballs kept in $keep_dir"
fi
log "all checks passed"
