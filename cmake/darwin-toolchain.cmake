# What the two macOS toolchain files share (cmake/aarch64-apple-darwin.cmake and
# cmake/x86_64-apple-darwin.cmake set OCS_DARWIN_ARCH first): Zig compiles for the engine's own
# macOS floor (OCS_MACOS_FLOOR, from platforms/targets.json); cmake/darwin.cmake links the add-on
# with Debian's ld64.lld-16 for the same floor.
set(CMAKE_SYSTEM_NAME Darwin)
foreach(ocs_field floor kernel)
  execute_process(
    COMMAND node "${CMAKE_CURRENT_LIST_DIR}/../scripts/source-build/targets.js" system darwin ${ocs_field}
    OUTPUT_VARIABLE ocs_value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE ocs_status)
  if(NOT ocs_status EQUAL 0 OR NOT ocs_value MATCHES "^[0-9]+[.][0-9]+$")
    message(FATAL_ERROR "The macOS ${ocs_field} could not be read from platforms/targets.json (node on the PATH is needed)")
  endif()
  set(ocs_darwin_${ocs_field} "${ocs_value}")
endforeach()
set(OCS_MACOS_FLOOR "${ocs_darwin_floor}")
# The Darwin release of that macOS.
set(CMAKE_SYSTEM_VERSION "${ocs_darwin_kernel}")
if(OCS_DARWIN_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
  set(CMAKE_CXX_COMPILER_TARGET "aarch64-macos.${OCS_MACOS_FLOOR}")
elseif(OCS_DARWIN_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(CMAKE_CXX_COMPILER_TARGET "x86_64-macos.${OCS_MACOS_FLOOR}")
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
