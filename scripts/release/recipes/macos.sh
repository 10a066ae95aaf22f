#!/usr/bin/env bash
# The macOS recipe and check of pack-all.sh (sourced there; see recipes/cmake.sh for what a recipe
# file defines):
#   build_zig  the pinned Zig toolchain installed (scripts/release/zig-toolchain.sh), then the
#              "cmake" recipe with the target's toolchain file (Zig compiles, ld64.lld-16 links:
#              cmake/darwin.cmake)
#   macho      the staged add-on read with the LLVM tools (scripts/release/check-macho.js): nothing
#              here can run a Mach-O file, so this is the check of what it would do on a Mac

# usage: build_zig TARGET ROOT
build_zig() {
  local start=$SECONDS
  bash "$OCS_ROOT/scripts/release/zig-toolchain.sh" >/dev/null || die "the Zig toolchain could not be installed"
  build_cmake "$@"
  log "$1 built with Zig and ld64.lld-16 in $((SECONDS - start)) s (the first build for a target compiles Zig's libc++ for it)"
}

# usage: check_macho TARGET STAGE
check_macho() {
  local target=$1 stage=$2
  node "$OCS_ROOT/scripts/release/check-macho.js" "$(target_field "$target" cpu)" "$stage/onnx_cpu_session.node" \
    --engine "$stage/$(target_field "$target" engine shipped)" || die "the $target add-on fails the Mach-O check"
}
