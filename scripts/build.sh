#!/usr/bin/env bash
# Provisions the engine (unless ONNXRUNTIME_ROOT is set) and builds build/onnx_cpu_session.node
# and the native benchmark baseline. Extra arguments go to CMake's configure step,
# e.g. -DOCS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
command -v cmake >/dev/null || { echo "build: cmake is needed (apt-get install cmake g++)" >&2; exit 1; }
bash scripts/provision-engine.sh
build_dir="${OCS_BUILD_DIR:-$here/build/cmake}"
cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" "$@" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc 2>/dev/null || echo 2)"
