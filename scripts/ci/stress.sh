#!/usr/bin/env bash
# Short stress pass (about two minutes on 2 cores): session churn with runs in flight,
# resident memory over many tiny runs, worker threads ended with runs in flight, processes
# exiting with runs in flight, and a 20-second smoke of the mixed-load soak. Exits non-zero when
# any of them fails. The long versions: npm run stress:long (each script with --long, no smoke);
# the soak itself: npm run soak. ONNX_CPU_SESSION_ADDON may name another build.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here" || exit 1

mode=()
[ "${1:-}" = "--long" ] && mode=(--long)

failed=()
for stage in sessions rss workers exit; do
  echo "== stress: $stage ${mode[*]}"
  start=$(date +%s%N)
  if node --expose-gc "scripts/dev/stress/$stage.js" "${mode[@]}"; then
    status=ok
  else
    status=FAILED
    failed+=("$stage")
  fi
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  printf '== stress: %s %s in %d.%d s\n' "$stage" "$status" $((ms / 1000)) $((ms % 1000 / 100))
done

# The soak's smoke (budget: 60 s on 2 cores; 23-37 s measured; killed at 120 s): every result
# checked and, with the engine-counting shim preloaded, every engine object released at the end.
# MALLOC_ARENA_MAX=2 keeps glibc's arenas out of the memory figure; the bound only catches a gross
# leak (the first half of a run this short is warm-up, see docs/reliability-soak.md).
if [ ${#mode[@]} -eq 0 ]; then
  echo "== stress: soak smoke"
  node examples/lib/models.js >/dev/null || failed+=(soak-models) # fetched once, outside the timing
  start=$(date +%s%N)
  shim="$here/build/stress/libengine_count.so"
  [ -f "$shim" ] || OCS_BUILD_TOOLS=1 bash scripts/source-build/build.sh >/dev/null
  counts=$(mktemp "${TMPDIR:-/tmp}/ocs-soak-counts.XXXXXX")
  if MALLOC_ARENA_MAX=2 LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD:}$shim" OCS_ENGINE_COUNTS="$counts" \
    timeout -k 10 120 node scripts/dev/stress/soak.js --seconds=20 --every=2 --frames=50 --bound-mb=256; then
    status=ok
  else
    status=FAILED
    failed+=(soak)
  fi
  rm -f "$counts"
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  printf '== stress: soak smoke %s in %d.%d s\n' "$status" $((ms / 1000)) $((ms % 1000 / 100))
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "stress: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "stress: all passed"
