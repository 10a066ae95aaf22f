#!/usr/bin/env bash
# CI smoke pass of the benchmarks: builds the add-on and the native baseline, fetches the
# detection model (a failed download or a wrong checksum fails this script), then runs every
# scenario with a few runs each (seconds). Exits non-zero when any step or scenario fails.
# Figures land in bench/results/smoke/; they are not compared with the targets here.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
start=$(date +%s)
bash scripts/build.sh >/dev/null
[ -x build/native_baseline ] || { echo "bench-smoke: build/native_baseline was not built" >&2; exit 1; }
bash bench/fetch-model.sh
node bench/run.js --smoke
# The streamed voice-activity model (its model file is fetched and checked the same way) and the
# traced breakdown of the add-on's time per frame.
bash bench/build.sh
node bench/stream.js --smoke
for f in bench/results/smoke/latest.json bench/results/smoke/scaling.svg bench/results/smoke/stream.json; do
  [ -s "$f" ] || { echo "bench-smoke: $f was not written" >&2; exit 1; }
done
echo "bench-smoke: every scenario ran ($(( $(date +%s) - start )) s)"
