#!/usr/bin/env bash
# The Windows on arm64 recipe of pack-all.sh (sourced there; see recipes/cmake.sh for what a recipe
# file defines):
#   build_zig_windows  the pinned Zig toolchain compiles the add-on's sources for
#                      aarch64-windows-gnu (warnings are errors) and Debian's lld-link-16 links
#                      them, since Zig's own link cannot delay-load: Node-API through a delay-load
#                      import of "node.exe" (made with llvm-dlltool-16 -m arm64, bound to the
#                      running program by platforms/win32-host.cc), the engine through an import
#                      library of onnxruntime.dll, and Zig's MinGW runtime, libc++ and libunwind
#                      linked in statically. libunwind's export directives (.drectve) are dropped,
#                      so that only the two Node-API entry points are exported.
# The link is reproducible: source and build folders are mapped away (-ffile-prefix-map) and the
# PE carries no time stamp (/Brepro).

# usage: build_zig_windows TARGET ROOT
build_zig_windows() {
  local target=$1 root=$2 start=$SECONDS zig triple obj runtime=() src objs=() line def napi_def
  local flags napi_include addon_include release sources
  [ "$(target_field "$target" cpu)" = arm64 ] || die "$target: build_zig_windows makes the arm64 Windows add-on only"
  triple=aarch64-windows-gnu
  zig=$(bash "$OCS_ROOT/scripts/release/zig-toolchain.sh") || die "the Zig toolchain could not be installed"
  export ZIG_GLOBAL_CACHE_DIR="$OCS_ROOT/build/zig/cache" ZIG_LOCAL_CACHE_DIR="$OCS_ROOT/build/zig/cache"
  OCS_ENGINE_DIR="$root/engine" bash "$OCS_ROOT/scripts/source-build/provision-engine.sh" "$target"
  obj="$root/obj"
  rm -rf "$obj" "$root/out"
  mkdir -p "$obj" "$root/out"
  # The Node-API headers and node-addon-api kept in third_party/, as the CMake build takes them.
  napi_include="$OCS_ROOT/third_party/node-api-headers/include"
  addon_include="$OCS_ROOT/third_party/node-addon-api"
  napi_def=$(cd "$OCS_ROOT" && node -p 'require("node-api-headers").def_paths.node_api_def') || die "node_api.def is missing: npm install"
  # The release string the add-on reports (__release__), as CMakeLists.txt passes it.
  release=$(cd "$OCS_ROOT" && node -p 'require("./package.json").version') || die "the package version cannot be read"
  [[ "$release" =~ ^[0-9A-Za-z.+-]+$ ]] || die "the package version '$release' is not a plain version"

  # 1. The sources, with the same definitions and warnings as the CMake build (CMakeLists.txt).
  flags=(--target="$triple" -std=c++17 -O3 -DNDEBUG -fvisibility=hidden -Wall -Wextra -Werror
    "-DOCS_RELEASE=\"$release\"" -DNAPI_VERSION=8 -DNODE_ADDON_API_CPP_EXCEPTIONS -DNODE_ADDON_API_CPP_EXCEPTIONS_ALL
    -DNODE_ADDON_API_DISABLE_DEPRECATED -DNODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS -DORT_API_MANUAL_INIT
    -isystem "$napi_include" -isystem "$addon_include" -isystem "$OCS_ROOT/third_party/onnxruntime/include"
    -include "$OCS_ROOT/platforms/win32-engine-headers.h"
    "-ffile-prefix-map=$OCS_ROOT/=" "-ffile-prefix-map=$root/=")
  # Every source file of the add-on (src/*.cc, the files CMakeLists.txt lists) and the Windows host
  # binding.
  mapfile -t sources < <(cd "$OCS_ROOT" && printf '%s\n' src/*.cc)
  for src in "${sources[@]}" platforms/win32-host.cc; do
    objs+=("$obj/$(basename "$src" .cc).obj")
    (cd "$OCS_ROOT" && "$zig" c++ "${flags[@]}" -c "$src" -o "${objs[-1]}") 2>"$PACK_WORK/build-$target.log" ||
      { cat "$PACK_WORK/build-$target.log" >&2; die "compiling $src for $target failed (warnings are errors here)"; }
  done

  # 2. Zig's runtime for the target: the archives on the link line Zig prints for a small DLL
  # (built once, then taken from Zig's cache).
  printf '%s\n' '#include <stdexcept>' \
    'extern "C" __declspec(dllexport) int probe() { try { throw std::runtime_error("p"); } catch (...) { return 1; } }' >"$obj/probe.cc"
  line=$(cd "$obj" && "$zig" c++ --target="$triple" -shared probe.cc -o probe.dll -v 2>&1 | grep -m 1 '^lld-link ') ||
    die "Zig printed no link line for $triple"
  for item in $line; do
    case "$item" in
      */probe.obj) ;;
      /*.obj | /*.lib) runtime+=("$item") ;;
    esac
  done
  [ ${#runtime[@]} -gt 5 ] || die "Zig's link line for $triple names no runtime archives: $line"
  # For scripts/ci/pe-faults.sh, which links the same objects in deliberately wrong ways.
  printf '%s\n' "${runtime[@]}" >"$obj/runtime.txt"
  printf '%s\n' "${objs[@]}" >"$obj/objects.txt"
  local i
  for i in "${!runtime[@]}"; do
    case "${runtime[i]}" in
      */unwind.lib)
        llvm-objcopy-16 --remove-section=.drectve "${runtime[i]}" "$obj/unwind.lib" || die "dropping libunwind's export directives failed"
        runtime[i]="$obj/unwind.lib"
        ;;
    esac
  done

  # 3. Import libraries: Node-API from "node.exe" (delay-loaded below) and the engine DLL.
  llvm-dlltool-16 -m arm64 -d "$napi_def" -D node.exe -l "$obj/node_api.lib" || die "the Node-API import library failed"
  def="$obj/onnxruntime.def"
  {
    echo 'LIBRARY onnxruntime.dll'
    echo 'EXPORTS'
    llvm-readobj-16 --coff-exports "$root/engine/lib/onnxruntime.dll" | sed -n 's/^ *Name: \(..*\)$/  \1/p'
  } >"$def"
  grep -q OrtGetApiBase "$def" || die "onnxruntime.dll for $target exports no OrtGetApiBase"
  llvm-dlltool-16 -m arm64 -d "$def" -D onnxruntime.dll -l "$obj/onnxruntime.lib" || die "the engine import library failed"

  # 4. The link: Zig's line without its debug information, plus the delay-load of the host.
  lld-link-16 -ERRORLIMIT:0 -NOLOGO -DEBUG:NONE -INCLUDE:_tls_index -DLL -Brepro -OPT:REF -OPT:ICF \
    -OUT:"$root/out/onnx_cpu_session.node" -lldmingw -ALTERNATENAME:__image_base__=__ImageBase \
    -ALTERNATENAME:_DllMainCRTStartup=DllMainCRTStartup -DELAYLOAD:node.exe -NOIMPLIB \
    "${objs[@]}" "$obj/node_api.lib" "$obj/onnxruntime.lib" "${runtime[@]}" >>"$PACK_WORK/build-$target.log" 2>&1 ||
    { cat "$PACK_WORK/build-$target.log" >&2; die "linking the $target add-on with lld-link-16 failed"; }
  log "$target built with Zig and lld-link-16 in $((SECONDS - start)) s (the first build compiles Zig's runtime for it)"
}
