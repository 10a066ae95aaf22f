#!/usr/bin/env bash
# valgrind memcheck over a short Node.js program that makes sessions of every kind, runs them
# (results, request errors, engine errors, undeliverable outputs, synchronous throws), drops
# everything, forces collections and exits: once on the main thread, once inside a worker thread.
#
# Node.js, V8 and the engine's process-wide singletons keep memory at exit that is not the
# add-on's, so the check reads valgrind's XML report and fails only on records with a frame in
# the add-on's shared object: "definitely lost" and "indirectly lost" leaks, and memory errors
# (invalid reads or writes, uses of uninitialised values, bad frees, overlapping copies). Other
# records are counted in the summary only. One engine report is suppressed
# (scripts/dev/stress/valgrind-engine.supp): a copy of a buffer onto itself inside the engine's
# one-time initialisation, reached from the first environment the add-on creates.
#
#   bash scripts/dev/leak-check.sh                 build a RelWithDebInfo copy (build/leak) and check it
#   OCS_LEAK_ADDON=/x/y.node bash scripts/dev/leak-check.sh
#                                              check an add-on built elsewhere
#   LEAK_ROUNDS=N                              rounds of the workload (default 3)
# Takes a few minutes: Node.js under valgrind is some fifty times slower.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"

if ! command -v valgrind >/dev/null; then
  echo "leak-check: installing valgrind"
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q valgrind
fi

addon="${OCS_LEAK_ADDON:-}"
if [ -z "$addon" ]; then
  OCS_BUILD_DIR="$here/build/cmake-leak" CMAKE_BUILD_TYPE=RelWithDebInfo \
    bash scripts/source-build/build.sh -DOCS_OUTPUT_DIR="$here/build/leak" >/dev/null
  addon="$here/build/leak/onnx_cpu_session.node"
fi
[ -f "$addon" ] || { echo "leak-check: no add-on at $addon" >&2; exit 1; }
addon=$(cd "$(dirname "$addon")" && pwd)/$(basename "$addon")

work=$(mktemp -d "${TMPDIR:-/tmp}/ocs-leak.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
for where in main worker; do
  xml="$work/$where.xml"
  echo "== leak-check: $where thread (valgrind memcheck)"
  start=$(date +%s)
  # --keep-debuginfo: a frame stays named even if its object was unmapped before exit.
  # --smc-check: V8 writes and runs machine code of its own.
  status=0
  ONNX_CPU_SESSION_ADDON="$addon" valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all \
    --errors-for-leak-kinds=definite,indirect --keep-debuginfo=yes --smc-check=all-non-file \
    --suppressions="$here/scripts/dev/stress/valgrind-engine.supp" --num-callers=40 --xml=yes --xml-file="$xml" \
    node --expose-gc scripts/dev/stress/leak-workload.js "$where" --rounds="${LEAK_ROUNDS:-3}" 2>"$work/$where.stderr" || status=$?
  echo "   valgrind and the workload took $(($(date +%s) - start)) s, exit status $status"
  grep -v '^\(.\[1;31m\|.\[m\)' "$work/$where.stderr" | grep -v '^$' | grep -v 'onnxruntime' | sed 's/^/   /' || true
  if [ "$status" -ne 0 ]; then
    echo "   the workload failed under valgrind" >&2
    failed=1
  fi
  node - "$xml" "$addon" <<'JS' || failed=1
const fs = require('fs');
const [xmlPath, addonPath] = process.argv.slice(2);
const xml = fs.readFileSync(xmlPath, 'utf8');
const isOwn = (frame) => text(frame, 'obj') === addonPath;
const unescape = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');
const text = (block, tag) => { const m = new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`).exec(block); return m ? unescape(m[1]) : ''; };
const records = [...xml.matchAll(/<error>([\s\S]*?)<\/error>/g)].map((m) => m[1]);
const tally = {};
const ours = [];
for (const r of records) {
  const kind = text(r, 'kind');
  const frames = [...r.matchAll(/<frame>([\s\S]*?)<\/frame>/g)].map((m) => m[1]);
  const own = frames.some(isOwn);
  const bytes = Number(text(r, 'leakedbytes') || 0);
  const key = `${kind}${own ? ' (add-on frame)' : ''}`;
  tally[key] = tally[key] || { records: 0, bytes: 0 };
  tally[key].records++;
  tally[key].bytes += bytes;
  const counts = kind.startsWith('Leak_') ? ['Leak_DefinitelyLost', 'Leak_IndirectlyLost'].includes(kind) : true;
  if (own && counts) ours.push({ kind, what: text(r, 'text') || text(r, 'what'), frames });
}
// Totals in the form of valgrind's leak summary, then every kind of record.
const LEAKS = [['Leak_DefinitelyLost', 'definitely lost'], ['Leak_IndirectlyLost', 'indirectly lost'],
  ['Leak_PossiblyLost', 'possibly lost'], ['Leak_StillReachable', 'still reachable']];
for (const [kind, label] of LEAKS) {
  const rs = records.filter((r) => text(r, 'kind') === kind);
  const bytes = rs.reduce((a, r) => a + Number(text(r, 'leakedbytes') || 0), 0);
  const blocks = rs.reduce((a, r) => a + Number(text(r, 'leakedblocks') || 0), 0);
  const own = rs.filter((r) => [...r.matchAll(/<frame>([\s\S]*?)<\/frame>/g)].some((m) => isOwn(m[1]))).length;
  console.log(`   ${label}: ${bytes} bytes in ${blocks} blocks (${rs.length} records, ${own} with an add-on frame)`);
}
const errors = Object.entries(tally).filter(([k]) => !k.startsWith('Leak_'));
console.log(`   memory errors: ${errors.length ? errors.map(([k, v]) => `${k} x${v.records}`).join(', ') : 'none'}`);
const suppressed = [...xml.matchAll(/<pair>\s*<count>(\d+)<\/count>\s*<name>([^<]*)<\/name>/g)].map((m) => `${m[2]} x${m[1]}`);
console.log(`   suppressed: ${suppressed.length ? suppressed.join(', ') : 'none'}`);
if (ours.length) {
  console.log(`   ${ours.length} records with an add-on frame:`);
  for (const o of ours.slice(0, 10)) {
    console.log(`   - ${o.kind}: ${o.what.replace(/\s+/g, ' ').trim()}`);
    for (const f of o.frames.slice(0, 12)) {
      const fn = text(f, 'fn') || '???';
      const where = text(f, 'file') ? `${text(f, 'file')}:${text(f, 'line')}` : text(f, 'obj');
      console.log(`     ${isOwn(f) ? '*' : ' '} ${fn} (${where})`);
    }
  }
  process.exit(1);
}
console.log('   no leak or memory error with an add-on frame');
JS
done

if [ "$failed" -ne 0 ]; then
  echo "leak-check: FAILED" >&2
  exit 1
fi
echo "leak-check: passed"
