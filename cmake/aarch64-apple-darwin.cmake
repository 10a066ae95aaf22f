# Cross-builds the macOS arm64 (Apple silicon) add-on with the pinned Zig toolchain
# (scripts/release/zig-toolchain.sh) and Debian's ld64.lld-16 (package lld-16):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-apple-darwin.cmake -DOCS_PREBUILT=ON ...
set(OCS_DARWIN_ARCH arm64)
include("${CMAKE_CURRENT_LIST_DIR}/darwin-toolchain.cmake")
