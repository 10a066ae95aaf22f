#!/usr/bin/env bash
# The "cmake" build recipe of pack-all.sh (sourced there): the target's engine provisioned, the
# add-on configured with the target's CMake toolchain file (none for this machine's own target)
# as a platform package's add-on with warnings as errors, and built.
#
# Each recipe file defines build_NAME TARGET ROOT and/or check_NAME TARGET STAGE for the table's
# "build" and "checks" fields. A build leaves ROOT/out/onnx_cpu_session.node and the provisioned
# engine in ROOT/engine/lib/; a check fails the release by dying. Both may use OCS_ROOT (the
# repository), PACK_WORK (pack-all's scratch folder for logs and results), log, die and the other
# helpers of scripts/source-build/common.sh.

# usage: build_cmake TARGET ROOT
build_cmake() {
  local target=$1 root=$2 toolchain toolchain_args=()
  toolchain=$(target_field "$target" toolchain)
  [ -z "$toolchain" ] || toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$OCS_ROOT/$toolchain")
  OCS_ENGINE_DIR="$root/engine" bash "$OCS_ROOT/scripts/source-build/provision-engine.sh" "$target"
  cmake -S "$OCS_ROOT" -B "$root/cmake" "${toolchain_args[@]}" -DCMAKE_BUILD_TYPE=Release -DOCS_PREBUILT=ON -DOCS_WERROR=ON \
    -DOCS_ENGINE_DIR="$root/engine" -DOCS_OUTPUT_DIR="$root/out" >"$PACK_WORK/cmake-$target.log" 2>&1 ||
    { cat "$PACK_WORK/cmake-$target.log" >&2; die "configuring the $target build failed"; }
  cmake --build "$root/cmake" --target onnx_cpu_session --parallel "$(nproc 2>/dev/null || echo 2)" >"$PACK_WORK/build-$target.log" 2>&1 ||
    { cat "$PACK_WORK/build-$target.log" >&2; die "building the $target add-on failed (warnings are errors here)"; }
}
