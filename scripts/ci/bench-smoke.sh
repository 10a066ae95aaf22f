#!/usr/bin/env bash
# CI smoke pass of the benchmarks: builds the add-on and the native programs, then runs every
# scenario with a few runs each (seconds); the models are fetched and checked on first use (a
# failed download or a wrong checksum fails this script). Exits non-zero when any step fails.
# Figures land in bench/results/smoke/; they are not compared with the targets here.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
start=$(date +%s)
OCS_BUILD_TOOLS=1 bash scripts/source-build/build.sh >/dev/null
for f in build/native_baseline build/bench/native_stream build/bench/librun_trace.so build/bench/onnx_cpu_session_without_shapes.node \
  build/bench/onnx_cpu_session_without_model_check.node build/bench/floor.node; do
  [ -f "$f" ] || { echo "bench-smoke: $f was not built" >&2; exit 1; }
done
node bench/run.js --smoke
# The streamed voice-activity model (its model file is fetched and checked the same way) and the
# traced breakdown of the add-on's time per frame.
node bench/stream.js --smoke
# What reading the inputs argument costs as its keys grow (bench/inputs-cost.js).
node bench/inputs-cost.js --smoke >/dev/null
# String round trips and a ZipMap classifier (bench/text.js).
node bench/text.js --smoke >/dev/null
node bench/model-check-cost.js --smoke >/dev/null
# Detection and VAD batch 64 in a 2-CPU cpuset and under a 2-CPU quota (root and cgroups; skipped
# with the reason elsewhere): fails when the add-on prints on stderr there.
node bench/containers.js --smoke
for f in bench/results/smoke/latest.json bench/results/smoke/scaling.svg bench/results/smoke/stream.json bench/results/smoke/containers.json; do
  [ -s "$f" ] || { echo "bench-smoke: $f was not written" >&2; exit 1; }
done
echo "bench-smoke: every scenario ran ($(( $(date +%s) - start )) s)"
