#!/usr/bin/env bash
# Packs the package, checks what the tarball holds, installs it into an empty project (its install
# script builds the add-on there; the engine comes from the verified per-user cache, so no engine
# download happens on a machine that has provisioned it once) and uses it as a user would:
# require, one inference on the shipped model, the command-line runner, and the TypeScript typings.
# With a folder as argument, the checked tarball is copied there (the one to publish).
set -euo pipefail
keep_dir=${1:+$(mkdir -p "$1" && cd "$1" && pwd)}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
log() { printf 'pack: %s\n' "$*" >&2; }
fail() { log "FAIL: $*"; exit 1; }
[ -x node_modules/.bin/tsc ] || fail "TypeScript is missing: run npm install first"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pack" "$work/project"

# 1. The tarball and its contents. npm always packs the file that "main" names, so a checkout
# that has built the add-on would ship build/onnx_cpu_session.node; the tarball is therefore made
# from a staging copy of the packed files without build/ (the install script builds it anew).
mkdir -p "$work/stage"
npm pack --dry-run --json 2>/dev/null | node -e '
  const files = JSON.parse(require("fs").readFileSync(0, "utf8"))[0].files.map((f) => f.path);
  for (const f of files) if (!f.startsWith("build/")) console.log(f);
' >"$work/stage-files.txt"
tar -cf - -T "$work/stage-files.txt" | tar -xf - -C "$work/stage"
tarball_name=$(cd "$work/stage" && npm pack --silent --pack-destination "$work/pack" | tail -n 1)
tarball="$work/pack/$tarball_name"
[ -f "$tarball" ] || fail "npm pack wrote no tarball"
tar -tzf "$tarball" | sed 's#^package/##' | sort >"$work/files.txt"
log "$tarball_name: $(wc -l <"$work/files.txt") files, $(du -k "$tarball" | cut -f1) KiB"
sed 's/^/  /' "$work/files.txt" >&2
for required in package.json README.md LICENSE CHANGELOG.md CMakeLists.txt index.d.ts lib/tensor.js lib/tensor.d.ts \
  bin/onnx-cpu-session.js scripts/build.sh scripts/provision-engine.sh src/addon.h src/module.cc src/session.cc src/run.cc \
  models/classifier.onnx examples/classify.js; do
  grep -qx "$required" "$work/files.txt" || fail "the tarball lacks $required"
done
if grep -E '^(engine|build|test|bench|node_modules|scripts/ci)/' "$work/files.txt"; then
  fail "the tarball holds build output, the engine, tests, benchmarks or CI scripts (listed above)"
fi

# 2. Install it into an empty project; its install script builds the add-on.
cd "$work/project"
printf '{ "name": "pack-check", "version": "1.0.0", "private": true }\n' >package.json
log "installing the tarball (builds the add-on)"
npm install --no-audit --no-fund --prefer-offline "$tarball" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "npm install of the tarball failed"; }
installed="$work/project/node_modules/onnx-cpu-session"
[ -f "$installed/build/onnx_cpu_session.node" ] || fail "the install built no add-on"

# 3. Use it as a user would.
cat >check.js <<'JS'
'use strict';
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
node check.js || fail "the installed package does not load or run"
npx --no-install onnx-cpu-session describe >"$work/describe.txt" || fail "npx onnx-cpu-session describe failed"
grep -Eq '^input +features +float32 +\[1, 4\]$' "$work/describe.txt" || { cat "$work/describe.txt" >&2; fail "the runner did not describe the shipped model"; }
log "npx onnx-cpu-session describe: ok"

cat >typed.ts <<'TS'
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
printf '{ "compilerOptions": { "strict": true, "noEmit": true, "target": "es2020", "lib": ["es2020", "dom"], "module": "node16", "moduleResolution": "node16", "types": [] }, "files": ["typed.ts"] }\n' >tsconfig.json
"$here/node_modules/.bin/tsc" -p . || fail "a TypeScript file does not compile against the installed typings"
log "typings: ok"
if [ -n "$keep_dir" ]; then cp "$tarball" "$keep_dir/" && log "tarball kept: $keep_dir/$tarball_name"; fi
log "all checks passed"
