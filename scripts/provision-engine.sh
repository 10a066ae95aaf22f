#!/usr/bin/env bash
# Assembles the ONNX Runtime 1.20.1 CPU engine the add-on links against, under engine/:
#   engine/lib/      libonnxruntime.so.1.20.1 (+ the soname link libonnxruntime.so.1 and libonnxruntime.so)
#   engine/include/  the engine's public C and C++ API headers
# The library comes out of the npm package onnxruntime-node@1.20.1 (only that one file is extracted),
# the headers out of Debian trixie's libonnxruntime-dev .deb (downloaded, never installed). Both are
# pinned by SHA-256. Verified files are kept in a per-user cache, so a second provisioning needs no network.
# With ONNXRUNTIME_ROOT set to an engine laid out as include/ and lib/, nothing is downloaded.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest="$here/engine"

LIB_VERSION=1.20.1
LIB_PACKAGE="onnxruntime-node@$LIB_VERSION"
HEADERS_DEB_VERSION="1.21.0+dfsg-1"
HEADERS_DEB_SHA256=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08

log() { printf 'provision-engine: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }
sha_ok() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]; }

if [ -n "${ONNXRUNTIME_ROOT:-}" ]; then
  [ -f "$ONNXRUNTIME_ROOT/include/onnxruntime_cxx_api.h" ] || die "ONNXRUNTIME_ROOT=$ONNXRUNTIME_ROOT has no include/onnxruntime_cxx_api.h"
  ls "$ONNXRUNTIME_ROOT"/lib/libonnxruntime.so* >/dev/null 2>&1 || die "ONNXRUNTIME_ROOT=$ONNXRUNTIME_ROOT has no lib/libonnxruntime.so*"
  log "using the engine at ONNXRUNTIME_ROOT=$ONNXRUNTIME_ROOT; nothing downloaded"
  exit 0
fi

case "$(uname -m)" in
  x86_64 | amd64) arch=x64; LIB_SHA256=b7ccdd4204a273d0f2812958c7b074f3632d1de3ab91252a8791fe6da7046d19 ;;
  aarch64 | arm64) arch=arm64; LIB_SHA256=f8407a59e7e4c4dddf3b6e01198a24444aa66ac4ad93b4b4284b6e98d1f938b1 ;;
  *) die "no pinned engine build for the processor $(uname -m) (x64 and arm64 only)" ;;
esac
lib_name="libonnxruntime.so.$LIB_VERSION"
stamp="$dest/.provisioned"
want_stamp="$LIB_SHA256 $HEADERS_DEB_SHA256"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want_stamp" ] && sha_ok "$dest/lib/$lib_name" "$LIB_SHA256"; then
  log "engine already in place ($dest)"
  exit 0
fi

cache="${ONNX_CPU_SESSION_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/onnx-cpu-session}"
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The engine library: one member of the package tarball, nothing else of it is extracted.
cached_lib="$cache/$arch-$lib_name"
if ! sha_ok "$cached_lib" "$LIB_SHA256"; then
  log "downloading $LIB_PACKAGE (tarball only, not installed)"
  (cd "$work" && npm pack --silent "$LIB_PACKAGE" >/dev/null) || die "npm pack $LIB_PACKAGE failed"
  member="package/bin/napi-v3/linux/$arch/$lib_name"
  tar -xzf "$work"/onnxruntime-node-"$LIB_VERSION".tgz -C "$work" "$member" || die "the tarball has no $member"
  sha_ok "$work/$member" "$LIB_SHA256" || die "SHA-256 of $lib_name does not match the pinned value"
  cp "$work/$member" "$cached_lib.tmp" && mv "$cached_lib.tmp" "$cached_lib"
  rm -f "$work"/onnxruntime-node-*.tgz
fi

# The headers: the amd64 .deb of Debian trixie's libonnxruntime-dev (the headers are the same on
# every architecture), fetched through a private apt configuration so the system's stays untouched.
cached_deb="$cache/libonnxruntime-dev_${HEADERS_DEB_VERSION}_amd64.deb"
if ! sha_ok "$cached_deb" "$HEADERS_DEB_SHA256"; then
  command -v apt-get >/dev/null || die "apt-get is needed to download the engine headers (or set ONNXRUNTIME_ROOT)"
  # The mirror is the one the machine's own Debian source entry names.
  mirror=$(grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -E '/debian/?$' | head -n 1 || true)
  [ -n "$mirror" ] || mirror=$(grep -hE '^deb ' /etc/apt/sources.list 2>/dev/null | grep -oE '[a-z]+://[^ ]+/debian/?( |$)' | head -n 1 | tr -d ' ' || true)
  [ -n "$mirror" ] || die "no Debian source entry found under /etc/apt to derive a mirror from"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -f "$keyring" ] || die "the Debian archive keyring $keyring is missing"
  apt_dir="$work/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  echo "deb [signed-by=$keyring] ${mirror%/} trixie main" >"$apt_dir/sources.list"
  apt_opts=(-o Dir::Etc::sourcelist="$apt_dir/sources.list" -o Dir::Etc::sourceparts=- -o Dir::Etc::preferencesparts=-
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -o APT::Architecture=amd64 -o APT::Architectures=amd64
    -o Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled=false -o Acquire::Languages=none)
  [ "$(id -u)" = 0 ] && apt_opts+=(-o APT::Sandbox::User=root)
  log "downloading libonnxruntime-dev $HEADERS_DEB_VERSION (the .deb only, not installed)"
  apt-get -q "${apt_opts[@]}" update >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; die "apt-get update of the private trixie index failed"; }
  (cd "$work" && apt-get -q "${apt_opts[@]}" download "libonnxruntime-dev=$HEADERS_DEB_VERSION") >>"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; die "apt-get download libonnxruntime-dev failed"; }
  deb=$(ls "$work"/libonnxruntime-dev_*.deb)
  sha_ok "$deb" "$HEADERS_DEB_SHA256" || die "SHA-256 of $(basename "$deb") does not match the pinned value"
  cp "$deb" "$cached_deb.tmp" && mv "$cached_deb.tmp" "$cached_deb"
fi

# Lay out engine/ afresh.
rm -rf "$dest"
mkdir -p "$dest/lib" "$dest/include"
cp "$cached_lib" "$dest/lib/$lib_name"
ln -s "$lib_name" "$dest/lib/libonnxruntime.so.1"
ln -s "$lib_name" "$dest/lib/libonnxruntime.so"
dpkg-deb -x "$cached_deb" "$work/deb"
cp -r "$work/deb/usr/include/onnxruntime/." "$dest/include/"
echo "$want_stamp" >"$stamp"
log "engine ready in $dest"
