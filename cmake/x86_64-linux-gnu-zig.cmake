# Builds the Linux x64 add-on with the pinned Zig toolchain that cross-builds the macOS ones
# (scripts/release/zig-toolchain.sh): glibc 2.17 as the floor, Zig's libc++ linked in statically.
# scripts/ci/zig-linux.sh runs the test suite against it, the nearest this machine comes to running
# that compiler's output of the sources.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-linux-gnu-zig.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
set(CMAKE_CXX_COMPILER_TARGET x86_64-linux-gnu.2.17)
# Read by CMakeLists.txt: Zig's linker rejects --disable-new-dtags (it writes RUNPATH).
set(OCS_ZIG_LINUX ON)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
