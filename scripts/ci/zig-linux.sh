#!/usr/bin/env bash
# CI stage: the compiler of the macOS add-ons, proven on what this machine can run. The pinned Zig
# toolchain (scripts/release/zig-toolchain.sh) builds the Linux x64 add-on from the same sources
# (cmake/x86_64-linux-gnu-zig.cmake: glibc 2.17 as the floor, libc++ linked in statically), its
# symbol versions stay within the engine library's (scripts/ci/symbol-ceilings.sh), and the whole
# test suite runs with it in place of the GCC build (build/onnx_cpu_session.node), which is put
# back afterwards whatever happens. Exceptions, Node-API and the engine calls are then this
# compiler's code generation.
#
#   bash scripts/ci/zig-linux.sh        (after npm install, which makes the GCC build)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
OCS_LOG_NAME='zig-linux'
# shellcheck source=scripts/source-build/common.sh
source "$here/scripts/source-build/common.sh"
[ -f build/onnx_cpu_session.node ] || die "build/onnx_cpu_session.node (the GCC build) is missing: run npm install first"
[ -f engine/lib/libonnxruntime.so.1 ] || die "engine/lib has no engine library: run npm install first"
command -v cmake >/dev/null || die "cmake is missing (Debian: apt-get install cmake)"
command -v objdump >/dev/null || die "objdump is missing (Debian: apt-get install binutils)"
work=$(mktemp -d "${TMPDIR:-/tmp}/zig-linux.XXXXXX")
gcc_build="$work/onnx_cpu_session.node.gcc"
cp -p build/onnx_cpu_session.node "$gcc_build"
gcc_sum=$(sha256sum "$gcc_build" | cut -d' ' -f1)
restore() {
  cp -p "$gcc_build" build/onnx_cpu_session.node.tmp && mv build/onnx_cpu_session.node.tmp build/onnx_cpu_session.node
  [ "$(sha256sum build/onnx_cpu_session.node | cut -d' ' -f1)" = "$gcc_sum" ] || log "the GCC build could not be put back: rebuild it with npm install"
  rm -rf "$work"
}
trap restore EXIT

start=$SECONDS
bash scripts/release/zig-toolchain.sh >/dev/null
# Written straight over build/onnx_cpu_session.node (the GCC build is saved above and put back on
# exit), so that its run path to engine/lib is the GCC build's.
cmake -S . -B build/zig-linux -DCMAKE_TOOLCHAIN_FILE="$here/cmake/x86_64-linux-gnu-zig.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DOCS_WERROR=ON -DOCS_OUTPUT_DIR="$here/build" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; die "configuring the Zig build failed"; }
# The GCC build's file, newer than this build's objects, would pass for up to date: it goes first.
rm -f build/onnx_cpu_session.node
cmake --build build/zig-linux --target onnx_cpu_session --parallel "$(nproc 2>/dev/null || echo 2)" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; die "the Zig build failed"; }
if grep -q 'warning:' "$work/build.log"; then grep 'warning:' "$work/build.log" >&2; fi
addon=build/onnx_cpu_session.node
[ "$(sha256sum "$addon" | cut -d' ' -f1)" != "$gcc_sum" ] || die "the Zig build did not replace the GCC build"
objdump -s -j .comment "$addon" | grep -q 'GCC:' && die "$addon still carries GCC's mark: not the Zig build"
log "built with Zig in $((SECONDS - start)) s"

# The symbol versions, beside the engine library as in a platform package.
mkdir -p "$work/ceilings"
cp "$addon" "$work/ceilings/"
cp -L engine/lib/libonnxruntime.so.1 "$work/ceilings/"
bash scripts/ci/symbol-ceilings.sh linux-x64 "$work/ceilings"
if objdump -T "$addon" | grep -q 'GLIBCXX_'; then
  die "the Zig build needs libstdc++ (GLIBCXX_ symbols): libc++ is meant to be linked in statically"
fi
top=$(objdump -T "$addon" | grep -oE 'GLIBC_[0-9.]+' | sort -V | tail -n 1)
[ "$(printf '%s\nGLIBC_2.17\n' "$top" | sort -V | tail -n 1)" = GLIBC_2.17 ] || die "the Zig build needs $top, above its glibc 2.17 floor"
log "symbol versions: at most $top, no GLIBCXX"

log "the Zig build is in place of the GCC build; running the test suite"
(unset ONNX_CPU_SESSION_ADDON && npm test)
log "the whole test suite passed with the Zig build ($((SECONDS - start)) s)"
