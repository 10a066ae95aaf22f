#!/usr/bin/env bash
# Builds the add-on from source: checks the build tools, provisions the engine library (unless
# ONNXRUNTIME_ROOT is set) and builds build/onnx_cpu_session.node. OCS_BUILD_TOOLS=1 builds the
# native benchmark and stress programs of a repository checkout too (build/native_baseline,
# build/bench/, build/stress/), as the benchmark and stress scripts ask.
# Extra arguments go to CMake's configure step, e.g. -DOCS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug;
# OCS_BUILD_DIR sets CMake's build folder (default build/cmake).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"

# The tools first, all of them, so one message names everything that is missing.
missing=()
if ! command -v cmake >/dev/null; then
  missing+=("cmake (3.18 or newer)")
else
  cmake_version=$(cmake --version | sed -n '1s/^cmake version \([0-9][0-9.]*\).*/\1/p')
  if [ -n "$cmake_version" ] && [ "$(printf '%s\n3.18\n' "$cmake_version" | sort -V | head -n 1)" != 3.18 ]; then
    missing+=("cmake 3.18 or newer (found $cmake_version)")
  fi
fi
if [ -n "${CXX:-}" ]; then
  read -r cxx_program _ <<<"$CXX"
  command -v "$cxx_program" >/dev/null || missing+=("the C++ compiler CXX=$CXX")
elif ! command -v c++ >/dev/null && ! command -v g++ >/dev/null && ! command -v clang++ >/dev/null; then
  missing+=("a C++17 compiler (c++, g++ or clang++, or set CXX)")
fi
if ! command -v make >/dev/null; then
  if command -v ninja >/dev/null; then
    export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"
  else
    missing+=("make (or ninja)")
  fi
fi
if [ ${#missing[@]} -gt 0 ]; then
  {
    echo "onnx-cpu-session: cannot build the add-on from source; missing:"
    printf '  - %s\n' "${missing[@]}"
    echo "Install the build tools:"
    echo "  Debian/Ubuntu:  apt-get install cmake g++ make"
    echo "  Fedora/RHEL:    dnf install cmake gcc-c++ make"
    echo "  Arch:           pacman -S cmake gcc make"
    echo "  Alpine and other musl systems are not supported: the engine library is built for glibc."
    echo "No compiler is needed at all on Linux x64 or arm64 with glibc: there npm installs the prebuilt"
    echo "add-on (onnx-cpu-session-linux-x64 or onnx-cpu-session-linux-arm64) as an optional dependency,"
    echo "so install without --omit=optional (or --no-optional)."
  } >&2
  exit 1
fi

bash scripts/source-build/provision-engine.sh
build_dir="${OCS_BUILD_DIR:-$here/build/cmake}"
tools=OFF
case "${OCS_BUILD_TOOLS:-}" in 1 | true | yes | ON | on) tools=ON ;; esac
cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" -DOCS_TOOLS="$tools" "$@" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc 2>/dev/null || echo 2)"
