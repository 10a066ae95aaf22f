#!/usr/bin/env bash
# The mixed-load soak (soak.js) under several allocator settings at once, side by side in one
# session, so that the machine's noise hits every run alike: glibc's default, MALLOC_ARENA_MAX=1,
# 2 and 8, jemalloc preloaded (Debian's libjemalloc2, from /usr/lib/<machine>-linux-gnu/), and
# glibc's default again with the engine-counting shim (engine objects alive, glibc's heap in use
# and free). Prints each run's summary; the full outputs stay in the folder it names.
#
#   bash scripts/dev/stress/soak-allocators.sh [--minutes=M] [soak.js options...]
#   SOAK_CONFIGS="default arena2"          only these runs (names: default arena1 arena2 arena4
#                                          arena8 jemalloc counted)
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
cd "$here" || exit 1

jemalloc=/usr/lib/$(uname -m)-linux-gnu/libjemalloc.so.2
shim="$here/build/stress/libengine_count.so"
read -r -a configs <<<"${SOAK_CONFIGS:-default arena1 arena2 arena8 jemalloc counted}"
for c in "${configs[@]}"; do
  case "$c" in
    default | arena[1-9] | arena[1-9][0-9] | jemalloc | counted) ;;
    *) echo "soak-allocators: unknown run $c (names: default arena<N> jemalloc counted)" >&2; exit 2 ;;
  esac
done
out=$(mktemp -d "${TMPDIR:-/tmp}/ocs-soak.XXXXXX")

# The models first, so that no run fetches them while the others run.
node examples/lib/models.js >/dev/null || exit 1

echo "soak-allocators: ${configs[*]}, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), outputs in $out"
pids=()
for c in "${configs[@]}"; do
  env=()
  case "$c" in
    default) ;;
    arena*) env=(MALLOC_ARENA_MAX="${c#arena}") ;;
    jemalloc)
      [ -f "$jemalloc" ] || { echo "soak-allocators: no $jemalloc (apt-get install libjemalloc2)" >&2; exit 1; }
      env=(LD_PRELOAD="$jemalloc") ;;
    counted)
      [ -f "$shim" ] || { echo "soak-allocators: no $shim (OCS_BUILD_TOOLS=1 bash scripts/source-build/build.sh builds it)" >&2; exit 1; }
      env=(LD_PRELOAD="$shim" OCS_ENGINE_COUNTS="$out/counted.counts") ;;
  esac
  env "${env[@]}" node scripts/dev/stress/soak.js "$@" >"$out/$c.txt" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
done
echo "soak-allocators: finished, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for c in "${configs[@]}"; do
  echo "== $c"
  grep -E "^(rss|second half's growth|threads|engine objects|soak:)" "$out/$c.txt" | sed 's/^/   /'
done
exit $status
