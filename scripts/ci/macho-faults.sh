#!/usr/bin/env bash
# Shows that each point of the Mach-O check (scripts/release/check-macho.js) catches its fault: the
# objects of the macOS builds that pack-all made (build/prebuilt/darwin-*/cmake) are linked again
# in deliberately wrong ways, and each wrong file must fail the check with the expected message,
# while the proper link of the same objects passes. Nothing here runs a Mach-O file.
#
#   bash scripts/ci/macho-faults.sh        (after npm run pack:all)
# Needs ld64.lld-16 and llvm-16 (Debian packages lld-16, llvm-16); lld-14's case is skipped
# without ld64.lld-14 (package lld-14).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
OCS_LOG_NAME='macho-faults'
# shellcheck source=scripts/source-build/common.sh
source "$here/scripts/source-build/common.sh"
command -v ld64.lld-16 >/dev/null || die "ld64.lld-16 is missing (Debian: apt-get install lld-16)"
command -v llvm-objdump-16 >/dev/null || die "llvm-objdump-16 is missing (Debian: apt-get install llvm-16)"
work=$(mktemp -d "${TMPDIR:-/tmp}/macho-faults.XXXXXX")
trap '[ -n "${MACHO_FAULTS_KEEP:-}" ] || rm -rf "$work"' EXIT
ENTRY=(-exported_symbol _napi_register_module_v1 -exported_symbol _node_api_module_get_api_version_v1)
zigcxx="$here/cmake/zig-c++"
# The engine's macOS floor, which the proper link and Zig's target name.
floor=$(node "$here/scripts/source-build/targets.js" system darwin floor) || die "the macOS floor cannot be read from the table"

# The pieces of one target's proper link: objects, Zig's runtime archives and libSystem stub, engine.
load_target() { # arch (arm64|x64)
  local build="$here/build/prebuilt/darwin-$1/cmake"
  [ -f "$build/zig-runtime.txt" ] || die "$build has no macOS build: run npm run pack:all first"
  mapfile -t objects < <(find "$build/CMakeFiles/onnx_cpu_session.dir" -name '*.o' | sort)
  mapfile -t runtime < <(grep . "$build/zig-runtime.txt")
  [ ${#objects[@]} -ge 4 ] || die "$build holds ${#objects[@]} objects"
  engine="$here/build/prebuilt/darwin-$1/engine/lib/libonnxruntime.1.20.1.dylib"
  [ -f "$engine" ] || die "$engine is missing"
  ld_arch=$([ "$1" = arm64 ] && echo arm64 || echo x86_64)
  zig_target=$([ "$1" = arm64 ] && echo aarch64 || echo x86_64)-macos.$floor
  libcxx=("${runtime[0]}" "${runtime[1]}")
  compiler_rt=${runtime[2]} libsystem=${runtime[3]}
}

# link NAME LINKER [FLAGS...] -- [LIBRARIES...]: the objects with FLAGS, then LIBRARIES, into
# $work/NAME/onnx_cpu_session.node with the engine beside it.
link() {
  local name=$1 linker=$2 flags=() libs=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do flags+=("$1") && shift; done
  [ $# -gt 0 ] && shift
  libs=("$@")
  mkdir -p "$work/$name"
  cp "$engine" "$work/$name/"
  "$linker" "${flags[@]}" -o "$work/$name/onnx_cpu_session.node" "${objects[@]}" "${libs[@]}" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; die "the $name link failed"; }
}
proper_flags() { # the flags of cmake/darwin.cmake, with ARGS instead of the platform version
  printf '%s\n' -arch "$ld_arch" "$@" -bundle -undefined dynamic_lookup -dead_strip -x "${ENTRY[@]}" -rpath @loader_path
}

results=()
# expect ARCH NAME PATTERN...: the check fails NAME's file, with a FAIL line matching each PATTERN.
expect() {
  local arch=$1 name=$2 pattern out status=0
  shift 2
  out=$(node "$here/scripts/release/check-macho.js" "$arch" "$work/$name/onnx_cpu_session.node" --libsystem "$libsystem" 2>&1) || status=$?
  [ "$status" -eq 1 ] || { printf '%s\n' "$out" >&2; die "$name: the check exited with $status, not 1"; }
  for pattern in "$@"; do
    grep -E "FAIL: .*($pattern)" <<<"$out" >/dev/null || { printf '%s\n' "$out" >&2; die "$name: no failure matching '$pattern'"; }
  done
  local caught
  caught=$(grep -o 'FAIL: .*' <<<"$out" | cut -c7- | cut -c1-110 | paste -sd '|' -)
  results+=("$arch $name -> $caught")
  log "$arch $name: caught ($(grep -c 'FAIL:' <<<"$out") failing check(s))"
}

for arch in arm64 x64; do
  load_target "$arch"
  mapfile -t good < <(proper_flags -platform_version macos "$floor" "$floor")

  # The proper link passes: the faults below are the only difference.
  link proper ld64.lld-16 "${good[@]}" -- "$engine" "${libcxx[@]}" "$compiler_rt" "$libsystem"
  node "$here/scripts/release/check-macho.js" "$arch" "$work/proper/onnx_cpu_session.node" --libsystem "$libsystem" 2>/dev/null ||
    die "$arch: the proper relink does not pass the check"

  # The wrong CPU: the other architecture's add-on under this architecture's name.
  other=$([ "$arch" = arm64 ] && echo x64 || echo arm64)
  mkdir -p "$work/wrong-cpu"
  cp "$here/build/prebuilt/darwin-$other/out/onnx_cpu_session.node" "$work/wrong-cpu/"
  cp "$engine" "$work/wrong-cpu/"
  expect "$arch" wrong-cpu 'CPU type'

  # Zig's own Mach-O linker (a dylib: it ignores -bundle), its exports unrestricted.
  link zig-linker "$zigcxx" "--target=$zig_target" -shared -Wl,-undefined,dynamic_lookup -Wl,-rpath,@loader_path -- "$engine"
  expect "$arch" zig-linker 'file type DYLIB' 'LC_LOAD_DYLINKER' 'other symbol'

  # A floor above the engine's: macOS 14.
  mapfile -t late < <(proper_flags -platform_version macos 14.0 14.0)
  link macos-14 ld64.lld-16 "${late[@]}" -- "$engine" "${libcxx[@]}" "$compiler_rt" "$libsystem"
  expect "$arch" macos-14 'minimum macOS 14'

  # A second run path, pointing outside the package.
  link extra-rpath ld64.lld-16 "${good[@]}" -rpath /usr/local/lib -- "$engine" "${libcxx[@]}" "$compiler_rt" "$libsystem"
  expect "$arch" extra-rpath 'run paths'

  # No export list: libc++'s symbols are exported (and would interpose).
  link all-exports ld64.lld-16 -arch "$ld_arch" -platform_version macos "$floor" "$floor" -bundle -undefined dynamic_lookup -dead_strip \
    -rpath @loader_path -- "$engine" "${libcxx[@]}" "$compiler_rt" "$libsystem"
  expect "$arch" all-exports 'other symbol'

  # libc++ linked dynamically: the system's libc++ through a text stub of it in place of the archives.
  cxx_symbols=$(for o in "${objects[@]}"; do llvm-nm-16 -u "$o"; done | awk '{ print $NF }' |
    grep -E '^(__Z|___cxa|___gxx|___dynamic_cast|__Unwind)' | sort -u | sed "s/.*/'&'/" | paste -sd, -)
  cat >"$work/libc++.tbd" <<EOF
--- !tapi-tbd
tbd-version:     4
targets:         [ $ld_arch-macos ]
install-name:    '/usr/lib/libc++.1.dylib'
current-version: 1500
exports:
  - targets:         [ $ld_arch-macos ]
    symbols:         [ $cxx_symbols ]
...
EOF
  link libcxx-dylib ld64.lld-16 "${good[@]}" -- "$engine" "$work/libc++.tbd" "$compiler_rt" "$libsystem"
  expect "$arch" libcxx-dylib 'loads /usr/lib/libc\+\+'

  # No engine linked: its entry point is then looked up in the host, where nothing provides it.
  link no-engine ld64.lld-16 "${good[@]}" -- "${libcxx[@]}" "$compiler_rt" "$libsystem"
  expect "$arch" no-engine 'does not load the engine' '_OrtGetApiBase'

  # A Node-API function newer than version 8 (node_api_create_property_key_utf16 is version 10).
  printf '%s\n' 'extern "C" int node_api_create_property_key_utf16(void*, const char16_t*, unsigned long, void**);' \
    'extern "C" __attribute__((used)) int ocs_uses_newer_api() { return node_api_create_property_key_utf16(nullptr, nullptr, 0, nullptr); }' \
    >"$work/newer.cc"
  "$zigcxx" "--target=$zig_target" -c "$work/newer.cc" -o "$work/newer.o"
  objects+=("$work/newer.o")
  link newer-api ld64.lld-16 "${good[@]}" -exported_symbol _ocs_uses_newer_api -- "$engine" "${libcxx[@]}" "$compiler_rt" "$libsystem"
  expect "$arch" newer-api 'node_api_create_property_key_utf16'
  unset 'objects[-1]'

  if [ "$arch" = arm64 ]; then
    # Patched after signing: one byte of the code changed, the signature left as it was.
    mkdir -p "$work/patched"
    cp "$work/proper/onnx_cpu_session.node" "$engine" "$work/patched/"
    printf '\x1f' | dd of="$work/patched/onnx_cpu_session.node" bs=1 seek=$((0x1000 + 3)) conv=notrunc status=none
    expect arm64 patched 'page\(s\) 1 changed'

    # Not signed at all.
    link unsigned ld64.lld-16 "${good[@]}" -no_adhoc_codesign -- "$engine" "${libcxx[@]}" "$compiler_rt" "$libsystem"
    expect arm64 unsigned 'no code signature'

    # lld 14: it cannot read the engine dylib (a text stub of it links instead), and its arm64
    # output has no usable exception tables.
    if command -v ld64.lld-14 >/dev/null; then
      cat >"$work/engine.tbd" <<'EOF'
--- !tapi-tbd
tbd-version:     4
targets:         [ arm64-macos ]
install-name:    '@rpath/libonnxruntime.1.20.1.dylib'
current-version: 1.20.1
compatibility-version: 0
exports:
  - targets:         [ arm64-macos ]
    symbols:         [ _OrtGetApiBase ]
...
EOF
      link lld-14 ld64.lld-14 "${good[@]}" -- "$work/engine.tbd" "${libcxx[@]}" "$compiler_rt" "$libsystem"
      expect arm64 lld-14 'exception tables'
    else
      log "arm64 lld-14: skipped (ld64.lld-14 is not installed; Debian package lld-14)"
    fi
  fi
done
printf '%s\n' "${results[@]}"
log "every wrong build failed the check where it should"
