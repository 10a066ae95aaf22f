#!/usr/bin/env bash
# Shared by the Windows stages' scripts (sourced, never run): the pinned official Windows Node.js,
# Debian 13's Wine 10 in a cached trixie chroot of the target's architecture (chroot.sh: amd64 for
# Windows x64, arm64 under qemu-user for Windows on arm64), and running node.exe under that Wine
# with its output in files (Node.js under Wine cannot write to a pipe it inherits from Linux).
#
# WIN_TARGET (win32-x64 by default, or win32-arm64) and WIN_NODE_VERSION (that target's default
# pinned Node.js by default) say which; a script that runs another of these scripts passes both on.

OCS_LOG_NAME=windows
# shellcheck source=scripts/source-build/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../source-build/common.sh"
# shellcheck source=scripts/ci/windows/chroot.sh
source "$(dirname "${BASH_SOURCE[0]}")/chroot.sh"
win_log() { log "$@"; }

export WIN_TARGET=${WIN_TARGET:-win32-x64}
WIN_NODE_VERSION=${WIN_NODE_VERSION:-$(target_field "$WIN_TARGET" node default)}
export WIN_NODE_VERSION
# The chroot's Debian architecture, and the CPU qemu emulates for arm64: qemu's default CPU
# enforces BTI, and the hand-written entry points of Debian's arm64 Wine then loop on illegal
# instructions; a CPU model without BTI runs them.
# Under emulation every Windows process takes several times longer: win_run's time limits are
# multiplied by WIN_TIME_FACTOR.
case "$WIN_TARGET" in
  win32-x64) WIN_ARCH=amd64 WIN_TIME_FACTOR=1 ;;
  win32-arm64) WIN_ARCH=arm64 WIN_TIME_FACTOR=4 && export QEMU_CPU=neoverse-n1 ;;
  *) die "no Wine for $WIN_TARGET" ;;
esac

# Makes the target's chroot ready and enters it (mounts it; see chroot.sh). Needs root. A script
# run by one that has entered it already uses the same mounts.
win_need_wine() {
  [ "$(id -u)" = 0 ] || { win_log "the Windows stages run Wine in a chroot: run them as root"; return 1; }
  if [ -n "$WIN_CHROOT" ] && [ "$WIN_CHROOT" = "$(win_chroot_cache)/trixie-$WIN_ARCH" ] && mountpoint -q "$WIN_CHROOT/proc"; then
    return 0
  fi
  win_chroot_enter "$WIN_ARCH"
}

# Prints the path of the checked node.exe: downloaded once (npm pack, never installed) into the
# per-user cache, checked again at every use, and copied under build/ where the chroot sees it.
win_node_exe() {
  local cached copy
  cached=$(pinned_node "$WIN_TARGET" "$WIN_NODE_VERSION") || return 1
  copy="$OCS_ROOT/build/ci-windows/node/$WIN_TARGET-$WIN_NODE_VERSION/node.exe"
  if ! cmp -s "$cached" "$copy"; then
    mkdir -p "$(dirname "$copy")" && cp "$cached" "$copy.tmp" && mv -f "$copy.tmp" "$copy" || return 1
  fi
  printf '%s\n' "$copy"
}

# Exports WINEPREFIX for the chroot's own Wine prefix (booted when the chroot was made; it
# reports Windows 10, which Node.js requires) and WIN_HOME=DIR.home, where Wine keeps what it
# writes outside the prefix, instead of the user's home. Wine's own log is silenced, it installs no
# .NET or browser engine and writes no menu entries. Call win_stop_wine when done (a trap is best).
# usage: win_prefix DIR
win_prefix() {
  local dir=$1
  export WINEPREFIX="$WIN_CHROOT_PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WIN_HOME="$dir.home"
  mkdir -p "$WIN_HOME"
}

# Ends every Wine process of the prefix; nothing is left running. The mounts stay (win_cleanup).
win_stop_wine() {
  if [ -n "${WINEPREFIX:-}" ] && [ -n "$WIN_CHROOT" ] && mountpoint -q "$WIN_CHROOT/proc"; then
    win_chroot_exec / wineserver -k >/dev/null 2>&1 || true
    win_chroot_exec / wineserver -w >/dev/null 2>&1 || true
  fi
}

# For an EXIT trap: Wine stopped, then the chroot's mounts undone (only those this script made).
win_cleanup() {
  win_stop_wine
  win_chroot_leave
}

# A Linux path as Wine's Windows programs see it (the Z: drive maps /).
win_path() {
  local p=$1
  printf 'Z:%s\n' "${p//\//\\}"
}

# Runs EXE (a Windows program) under the chroot's Wine, from the current folder (inside the
# repository, which the chroot sees at the same path), with its stdout and stderr in OUT.stdout and
# OUT.stderr; returns its exit status. A run still going after SECONDS seconds (times
# WIN_TIME_FACTOR) is stopped (status 124).
# usage: win_run SECONDS OUT EXE ARGS...
win_run() {
  local seconds=$(($1 * WIN_TIME_FACTOR)) out=$2
  shift 2
  HOME=${WIN_HOME:-$HOME} timeout --kill-after=10 "$seconds" chroot "$WIN_CHROOT" /usr/bin/env PATH=/usr/bin:/bin \
    /bin/sh -c 'cd "$1" && shift && exec wine "$@"' sh "$PWD" "$@" >"$out.stdout" 2>"$out.stderr" </dev/null
}
