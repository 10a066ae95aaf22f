#!/usr/bin/env bash
# Short stress pass (well under two minutes on 2 cores): session churn with runs in flight,
# resident memory over many tiny runs, worker threads ended with runs in flight, and processes
# exiting with runs in flight. Exits non-zero when any of them fails. The long versions:
# npm run soak (each script with --long). ONNX_CPU_SESSION_ADDON may name another build.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"

mode=()
[ "${1:-}" = "--long" ] && mode=(--long)

failed=()
for stage in sessions rss workers exit; do
  echo "== stress: $stage ${mode[*]}"
  start=$(date +%s%N)
  if node --expose-gc "scripts/stress/$stage.js" "${mode[@]}"; then
    status=ok
  else
    status=FAILED
    failed+=("$stage")
  fi
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  printf '== stress: %s %s in %d.%d s\n' "$stage" "$status" $((ms / 1000)) $((ms % 1000 / 100))
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "stress: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "stress: all passed"
