# Cross-builds the macOS x64 (Intel, and Apple silicon under Rosetta) add-on with the pinned Zig
# toolchain (scripts/release/zig-toolchain.sh) and Debian's ld64.lld-16 (package lld-16):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-apple-darwin.cmake -DOCS_PREBUILT=ON ...
set(OCS_DARWIN_ARCH x86_64)
include("${CMAKE_CURRENT_LIST_DIR}/darwin-toolchain.cmake")
