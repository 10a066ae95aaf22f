# What makes a platform package's add-on the same bytes from any checkout (included by
# CMakeLists.txt for -DOCS_PREBUILT=ON builds; scripts/release/pack-all.sh sets SOURCE_DATE_EPOCH
# and normalises file modes, scripts/ci/reproducible.sh checks the whole):
#   - the checkout's path mapped away in everything the compiler writes (__FILE__, debug and
#     symbol-table paths): every input (sources, node_modules, the provisioned engine, Zig's own
#     headers in build/zig) lies below it, so one map covers them;
#   - no time and no path in what the linker writes: PE links get no header timestamp and a
#     fixed image base (GNU ld for MinGW-w64: --no-insert-timestamp, and --disable-auto-image-base,
#     as the automatic base is a hash of the output file's path; lld-link: /Brepro); Mach-O links
#     by ld64.lld record no object-file times (ZERO_AR_DATE, cmake/darwin.cmake) and no object
#     paths (-oso_prefix).
# GCC, Clang and Zig's clang take the same prefix-map flags; a new target's toolchain needs
# nothing more unless its linker embeds a time or a path (then add its flag here, by linker).
target_compile_options(onnx_cpu_session PRIVATE
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=" "-fdebug-prefix-map=${CMAKE_SOURCE_DIR}/=" "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
if(WIN32 AND MINGW)
  target_link_options(onnx_cpu_session PRIVATE -Wl,--no-insert-timestamp -Wl,--disable-auto-image-base)
elseif(WIN32 AND OCS_LINKER MATCHES "lld-link")
  # A toolchain that links with lld-link sets OCS_LINKER to it.
  target_link_options(onnx_cpu_session PRIVATE /Brepro)
endif()
