#!/usr/bin/env bash
# Provides the ONNX Runtime 1.20.1 CPU engine library the add-on links against, for one target,
# laid out as DEST/lib/:
#   Linux (x64, arm64): libonnxruntime.so.1.20.1, with the links libonnxruntime.so.1 and .so
#   Windows (win32-x64): onnxruntime.dll, which the MinGW linker takes directly
# The headers are not provisioned: they are kept in the repository (third_party/onnxruntime).
#
#   bash scripts/provision-engine.sh [x64|arm64|win32-x64]   (default: this machine's architecture)
#
# DEST is OCS_ENGINE_DIR, else engine/ for this machine's architecture and build/engine/TARGET
# (linux-arm64, win32-x64, ...) for another one. Where the library comes from, first match wins:
#   1. ONNXRUNTIME_ROOT, an engine laid out as lib/ (and optionally include/): used as it is.
#   2. The installed platform package onnx-cpu-session-TARGET (resolved by Node.js from this
#      package's folder), which ships the same file; used after its SHA-256 check.
#   3. The npm package onnxruntime-node@1.20.1: its tarball is downloaded (never installed) and
#      only the library is extracted and checked. Verified copies are cached per user, so a second
#      provisioning needs no network.
# Needs only bash, coreutils, tar and Node.js with npm.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

LIB_VERSION=1.20.1
LIB_PACKAGE="onnxruntime-node@$LIB_VERSION"

log() { printf 'provision-engine: %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}
sha_ok() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]; }

if [ -n "${ONNXRUNTIME_ROOT:-}" ]; then
  ls "$ONNXRUNTIME_ROOT"/lib/libonnxruntime.so* >/dev/null 2>&1 || die "ONNXRUNTIME_ROOT=$ONNXRUNTIME_ROOT has no lib/libonnxruntime.so*"
  log "using the engine at ONNXRUNTIME_ROOT=$ONNXRUNTIME_ROOT; nothing downloaded"
  exit 0
fi

case "$(uname -m)" in
  x86_64 | amd64) host_arch=x64 ;;
  aarch64 | arm64) host_arch=arm64 ;;
  *) host_arch="" ;;
esac
arch="${1:-$host_arch}"
# For each target: the platform package's name, the library's name in the tarball and in the
# platform package, and its pinned SHA-256.
target="linux-$arch" lib_name="libonnxruntime.so.$LIB_VERSION" shipped_name=libonnxruntime.so.1
case "$arch" in
  x64) LIB_SHA256=b7ccdd4204a273d0f2812958c7b074f3632d1de3ab91252a8791fe6da7046d19 ;;
  arm64) LIB_SHA256=f8407a59e7e4c4dddf3b6e01198a24444aa66ac4ad93b4b4284b6e98d1f938b1 ;;
  win32-x64)
    target=win32-x64 lib_name=onnxruntime.dll shipped_name=onnxruntime.dll
    LIB_SHA256=d6df558b8501e2de6e4aa1532df0dbe2250b5e0b19c7fbeaea328ffd6df883fe
    ;;
  "") die "no pinned engine build for the processor $(uname -m) (x64 and arm64 only)" ;;
  *) die "unknown target '$arch' (x64, arm64 or win32-x64)" ;;
esac
if [ -n "${OCS_ENGINE_DIR:-}" ]; then
  dest="$OCS_ENGINE_DIR"
elif [ "$arch" = "$host_arch" ]; then
  dest="$here/engine"
else
  dest="$here/build/engine/$target"
fi
stamp="$dest/.provisioned"
want_stamp="$arch $LIB_SHA256"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want_stamp" ] && sha_ok "$dest/lib/$lib_name" "$LIB_SHA256"; then
  log "engine for $arch already in place ($dest)"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source_lib=""

# 2. The platform package, wherever npm placed it (hoisted or nested), found as Node.js finds it.
platform_pkg="onnx-cpu-session-$target"
if command -v node >/dev/null; then
  pkg_json=$(cd "$here" && node -p 'require.resolve(process.argv[1] + "/package.json")' "$platform_pkg" 2>/dev/null || true)
  if [ -n "$pkg_json" ] && [ -f "$pkg_json" ]; then
    candidate="$(dirname "$pkg_json")/$shipped_name"
    if sha_ok "$candidate" "$LIB_SHA256"; then
      source_lib="$candidate"
      log "using the engine library of the installed $platform_pkg ($candidate)"
    else
      log "the installed $platform_pkg has no engine library with the pinned SHA-256; not using it"
    fi
  fi
fi

# 3. One member of the onnxruntime-node tarball, nothing else of it is extracted.
if [ -z "$source_lib" ]; then
  cache="${ONNX_CPU_SESSION_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/onnx-cpu-session}"
  mkdir -p "$cache"
  cached_lib="$cache/$arch-$lib_name"
  if ! sha_ok "$cached_lib" "$LIB_SHA256"; then
    command -v npm >/dev/null || die "npm is needed to download the engine (or set ONNXRUNTIME_ROOT)"
    log "downloading $LIB_PACKAGE (tarball only, not installed)"
    (cd "$work" && npm pack --silent "$LIB_PACKAGE" >/dev/null) || die "npm pack $LIB_PACKAGE failed"
    member="package/bin/napi-v3/${target%-*}/${target#*-}/$lib_name"
    tar -xzf "$work/onnxruntime-node-$LIB_VERSION.tgz" -C "$work" "$member" || die "the tarball has no $member"
    sha_ok "$work/$member" "$LIB_SHA256" || die "SHA-256 of $lib_name ($arch) does not match the pinned value"
    cp "$work/$member" "$cached_lib.tmp.$$" && mv "$cached_lib.tmp.$$" "$cached_lib"
    rm -rf "$work/package" "$work"/onnxruntime-node-*.tgz
  fi
  source_lib="$cached_lib"
fi

# Lay out DEST beside the old one and swap it in, so a process loading a build linked against the
# old copy finds a library at every moment but for one rename.
mkdir -p "$(dirname "$dest")"
fresh=$(mktemp -d "$dest.new.XXXXXX")
mkdir -p "$fresh/lib"
cp "$source_lib" "$fresh/lib/$lib_name"
sha_ok "$fresh/lib/$lib_name" "$LIB_SHA256" || die "the copy of $lib_name changed on the way ($source_lib)"
if [ "$target" != win32-x64 ]; then
  ln -s "$lib_name" "$fresh/lib/libonnxruntime.so.1"
  ln -s "$lib_name" "$fresh/lib/libonnxruntime.so"
fi
echo "$want_stamp" >"$fresh/.provisioned"
chmod 755 "$fresh"
if [ -e "$dest" ]; then
  old="$dest.old.$$"
  mv "$dest" "$old"
  mv "$fresh" "$dest"
  rm -rf "$old"
else
  mv "$fresh" "$dest"
fi
log "engine for $arch ready in $dest"
