# What the two macOS toolchain files share (cmake/aarch64-apple-darwin.cmake and
# cmake/x86_64-apple-darwin.cmake set OCS_DARWIN_ARCH first): Zig compiles for macOS 13.3, the
# engine's own floor; cmake/darwin.cmake links the add-on with Debian's ld64.lld-16.
set(CMAKE_SYSTEM_NAME Darwin)
# Darwin 22.4 is macOS 13.3.
set(CMAKE_SYSTEM_VERSION 22.4)
if(OCS_DARWIN_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
  set(CMAKE_CXX_COMPILER_TARGET aarch64-macos.13.3)
elseif(OCS_DARWIN_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(CMAKE_CXX_COMPILER_TARGET x86_64-macos.13.3)
else()
  message(FATAL_ERROR "OCS_DARWIN_ARCH must be arm64 or x86_64 (use cmake/aarch64-apple-darwin.cmake or cmake/x86_64-apple-darwin.cmake)")
endif()
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
# No SDK here: zig brings the macOS headers and the libSystem stub.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
# Without it CMake, cross-building for Darwin, drops the run path.
set(CMAKE_SHARED_LIBRARY_RUNTIME_CXX_FLAG "-rpath ")
# Programs (node) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
