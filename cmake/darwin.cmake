# How the add-on is linked for macOS (included by CMakeLists.txt for a Darwin target, which the
# toolchain files cmake/aarch64-apple-darwin.cmake and cmake/x86_64-apple-darwin.cmake set up).
# Zig compiles; Zig 0.11's own Mach-O linker cannot make a loadable bundle (it links a program,
# exports every symbol and adds a dynamic-linker command), so Debian's ld64.lld-16 links:
#   - an MH_BUNDLE whose Node-API symbols stay undefined and are bound to the host at load time
#     (-undefined dynamic_lookup), exporting only the two Node-API entry points;
#   - Zig's libc++, libc++abi and compiler-rt for the target, linked in statically, so the add-on
#     loads only libSystem (Zig's stub of it) and the engine, found beside it (@loader_path);
#   - for the engine's own macOS floor (OCS_MACOS_FLOOR, set by cmake/darwin-toolchain.cmake from
#     platforms/targets.json); the linker signs arm64 output ad hoc, over the final bytes;
#   - reproducibly: no object-file times (ZERO_AR_DATE) and no object paths (-oso_prefix) recorded
#     (cmake/reproducible.cmake does the rest).
# platforms/darwin-stay-loaded.cc keeps the add-on loaded once it is (macOS has no -z nodelete).
# scripts/release/check-macho.js checks the result.
if(CMAKE_VERSION VERSION_LESS 3.19)
  message(FATAL_ERROR "the macOS cross-build needs CMake 3.19 or newer (found ${CMAKE_VERSION})")
endif()
if(NOT OCS_PREBUILT)
  message(FATAL_ERROR "a macOS build is the add-on of a platform package: configure with -DOCS_PREBUILT=ON")
endif()
if(OCS_SANITIZE)
  message(FATAL_ERROR "OCS_SANITIZE is not available for the macOS cross-build")
endif()
if(NOT OCS_MACOS_FLOOR)
  message(FATAL_ERROR "OCS_MACOS_FLOOR is not set: configure with cmake/aarch64-apple-darwin.cmake or cmake/x86_64-apple-darwin.cmake")
endif()

# lld 14 (Debian's default lld) is not enough: it cannot read the engine dylib, and its arm64
# output has no usable exception tables, so a C++ throw would abort.
find_program(OCS_LD64 NAMES ld64.lld-16)
if(NOT OCS_LD64)
  message(FATAL_ERROR "ld64.lld-16 not found: install Debian's lld-16 (apt-get install lld-16)")
endif()

# Zig's runtime libraries for the target: a small program is linked with ZIG_VERBOSE_LINK=1, and
# the archives are read off the link line Zig prints (Zig builds them once, then caches them).
set(ocs_probe_dir "${CMAKE_BINARY_DIR}/zig-runtime-probe")
file(MAKE_DIRECTORY "${ocs_probe_dir}")
file(WRITE "${ocs_probe_dir}/probe.cc"
  "#include <stdexcept>\nint main() { try { throw std::runtime_error(\"probe\"); } catch (...) { return 0; } }\n")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env ZIG_VERBOSE_LINK=1
          "${CMAKE_CXX_COMPILER}" "--target=${CMAKE_CXX_COMPILER_TARGET}" probe.cc -o probe
  WORKING_DIRECTORY "${ocs_probe_dir}"
  OUTPUT_VARIABLE ocs_probe_out ERROR_VARIABLE ocs_probe_err RESULT_VARIABLE ocs_probe_status)
if(NOT ocs_probe_status EQUAL 0)
  message(FATAL_ERROR "Zig could not link a program for ${CMAKE_CXX_COMPILER_TARGET}:\n${ocs_probe_err}")
endif()
set(ocs_zig_runtime "")
foreach(archive libc++.a libc++abi.a libcompiler_rt.a)
  string(REPLACE "+" "[+]" archive_re "${archive}")
  string(REPLACE "." "[.]" archive_re "${archive_re}")
  string(REGEX MATCH "[^ \n]*/${archive_re}( |\n|$)" ocs_path "${ocs_probe_err}")
  string(STRIP "${ocs_path}" ocs_path)
  if(NOT ocs_path OR NOT EXISTS "${ocs_path}")
    message(FATAL_ERROR "Zig's ${archive} for ${CMAKE_CXX_COMPILER_TARGET} not found in its link line:\n${ocs_probe_err}")
  endif()
  list(APPEND ocs_zig_runtime "${ocs_path}")
endforeach()
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" --zig env WORKING_DIRECTORY "${ocs_probe_dir}"
  OUTPUT_VARIABLE ocs_zig_env RESULT_VARIABLE ocs_zig_status)
if(NOT ocs_zig_status EQUAL 0)
  message(FATAL_ERROR "zig env failed")
endif()
# Zig gives its library folder relative to the folder it runs in.
string(JSON ocs_zig_lib_dir GET "${ocs_zig_env}" lib_dir)
get_filename_component(ocs_zig_lib_dir "${ocs_zig_lib_dir}" ABSOLUTE BASE_DIR "${ocs_probe_dir}")
set(ocs_libsystem "${ocs_zig_lib_dir}/libc/darwin/libSystem.13.tbd")
if(NOT EXISTS "${ocs_libsystem}")
  message(FATAL_ERROR "Zig's libSystem stub ${ocs_libsystem} not found")
endif()
list(APPEND ocs_zig_runtime "${ocs_libsystem}")
# For scripts/ci/macho-faults.sh, which relinks the same objects in deliberately wrong ways.
string(REPLACE ";" "\n" ocs_runtime_lines "${ocs_zig_runtime}")
file(WRITE "${CMAKE_BINARY_DIR}/zig-runtime.txt" "${ocs_runtime_lines}\n")
list(JOIN ocs_zig_runtime "\" \"" ocs_zig_runtime_args)

# The link rule of loadable modules (the add-on is the only one): the linker itself, not zig.
set(CMAKE_CXX_CREATE_SHARED_MODULE
  "\"${CMAKE_COMMAND}\" -E env ZERO_AR_DATE=1 \"${OCS_LD64}\" -arch ${CMAKE_SYSTEM_PROCESSOR} -platform_version macos ${OCS_MACOS_FLOOR} ${OCS_MACOS_FLOOR} -oso_prefix \"${CMAKE_SOURCE_DIR}/\" -bundle -undefined dynamic_lookup -dead_strip -x -exported_symbol _napi_register_module_v1 -exported_symbol _node_api_module_get_api_version_v1 <LINK_FLAGS> -o <TARGET> <OBJECTS> <LINK_LIBRARIES> \"${ocs_zig_runtime_args}\"")

target_sources(onnx_cpu_session PRIVATE "${CMAKE_SOURCE_DIR}/platforms/darwin-stay-loaded.cc")
# The engine library sits beside the add-on in the platform package, under its install name
# @rpath/libonnxruntime.1.20.1.dylib.
set_target_properties(onnx_cpu_session PROPERTIES BUILD_RPATH "@loader_path" INSTALL_RPATH "@loader_path")
