#!/usr/bin/env bash
# Builds the bench-only programs (bench/CMakeLists.txt) into build/bench/: native_stream and the
# engine-call tracing shim librun_trace.so. Needs the provisioned engine (scripts/build.sh does it).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
command -v cmake >/dev/null || { echo "bench/build.sh: cmake is needed (apt-get install cmake g++)" >&2; exit 1; }
bash scripts/provision-engine.sh
build_dir="$here/build/cmake-bench"
cmake -S "$here/bench" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --parallel "$(nproc 2>/dev/null || echo 2)" >/dev/null
for f in build/bench/native_stream build/bench/librun_trace.so; do
  [ -f "$f" ] || { echo "bench/build.sh: $f was not built" >&2; exit 1; }
done
