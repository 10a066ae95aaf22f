#!/usr/bin/env bash
# The full benchmark (npm run bench): builds the add-on and the native programs, runs every
# scenario (the models are fetched and checked on first use), then the streamed voice-activity
# scenario (bench/stream.js).
# Extra arguments go to both runners (e.g. --smoke).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
OCS_BUILD_TOOLS=1 bash scripts/build/build.sh >/dev/null
for f in build/native_baseline build/bench/native_stream build/bench/librun_trace.so build/bench/onnx_cpu_session_without_shapes.node; do
  [ -f "$f" ] || { echo "bench: $f was not built" >&2; exit 1; }
done
node bench/run.js "$@"
exec node bench/stream.js "$@"
