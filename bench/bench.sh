#!/usr/bin/env bash
# The full benchmark (npm run bench): builds the add-on and the native programs, runs every
# scenario (the models are fetched and checked on first use), then the streamed voice-activity
# scenario (bench/stream.js) and the containers one (bench/containers.js).
# Extra arguments go to every runner (e.g. --smoke).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
OCS_BUILD_TOOLS=1 bash scripts/source-build/build.sh >/dev/null
for f in build/native_baseline build/bench/native_stream build/bench/librun_trace.so build/bench/onnx_cpu_session_without_shapes.node; do
  [ -f "$f" ] || { echo "bench: $f was not built" >&2; exit 1; }
done
node bench/run.js "$@"
node bench/stream.js "$@"
# Detection and VAD batch 64 inside a 2-CPU cpuset and under a 2-CPU quota (needs root and cgroups;
# says why and records the skip otherwise).
exec node bench/containers.js "$@"
