#!/usr/bin/env bash
# Shared by the Windows stages (sourced by common.sh, never run): a minimal Debian 13 (trixie)
# chroot holding Wine 10 and a Wine prefix, for amd64 (Windows x64) or arm64 (Windows on arm64,
# run under qemu-user through binfmt_misc). Built from nothing with mmdebstrap from the mirror of
# this machine's own apt sources (read at run time), then kept in the per-user cache
# (OCS_CHROOT_CACHE, default CACHE/chroots) for later runs; a chroot counts as complete only once
# its marker, written last, is there.
#
# While in use, the chroot has /proc mounted and the repository bound in at its own path, so that
# Windows programs see the same Z:\ paths as outside (the Windows Node.js is copied under build/). Everything mounted
# is unmounted by win_chroot_leave (the stages call it from their EXIT trap); a chroot folder is
# only ever removed with nothing mounted in it, and with --one-file-system.
#
# Needs root, mmdebstrap, and for arm64 qemu-user-static with binfmt-support.

WIN_CHROOT=${WIN_CHROOT:-}
WIN_CHROOT_MOUNTS=()
# Wine's own prefix inside the chroot, booted once when the chroot is made.
WIN_CHROOT_PREFIX=/opt/ocs-wine/prefix
# Bump to rebuild every cached chroot (a change of what goes into one).
WIN_CHROOT_RECIPE=1

# The Debian mirror this machine's apt uses: the first URIs of a deb822 source entry, else the
# first URL of a one-line entry, that is not the security archive.
win_mirror() {
  local f line words
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    while IFS= read -r line; do
      case "$line" in
        URIs:*security* | URIs:*backports*) ;;
        URIs:*) read -r -a words <<<"${line#URIs:}" && printf '%s\n' "${words[0]}" && return 0 ;;
      esac
    done <"$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    while read -r line; do
      case "$line" in
        deb\ *security*) ;;
        deb\ \[*) read -r -a words <<<"${line#*]}" && printf '%s\n' "${words[0]}" && return 0 ;;
        deb\ *) read -r -a words <<<"$line" && printf '%s\n' "${words[1]}" && return 0 ;;
      esac
    done <"$f"
  done
  return 1
}

# The folder holding the cached chroots.
win_chroot_cache() { printf '%s\n' "${OCS_CHROOT_CACHE:-$(ocs_cache)/chroots}"; }

# True when nothing is mounted at or below DIR.
win_nothing_mounted() {
  local dir
  dir=$(realpath -m "$1")
  ! awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { found = 1 } END { exit !found }' /proc/self/mounts
}

# Mounts (bind when $1 is a folder, else proc) and remembers it for win_chroot_leave.
win_chroot_mount() {
  local what=$1 where=$2
  mkdir -p "$where"
  if [ "$what" = proc ]; then
    mount -t proc proc "$where" || return 1
  else
    mount --bind "$what" "$where" || return 1
  fi
  WIN_CHROOT_MOUNTS+=("$where")
}

# Unmounts everything win_chroot_enter mounted, last first. Safe to call more than once.
win_chroot_leave() {
  local i
  for ((i = ${#WIN_CHROOT_MOUNTS[@]} - 1; i >= 0; i--)); do
    umount "${WIN_CHROOT_MOUNTS[i]}" 2>/dev/null || umount -l "${WIN_CHROOT_MOUNTS[i]}" 2>/dev/null || true
  done
  WIN_CHROOT_MOUNTS=()
}

# Runs COMMAND... inside the chroot from the folder DIR (a path that exists inside it too).
# usage: win_chroot_exec DIR COMMAND...
win_chroot_exec() {
  local dir=$1
  shift
  chroot "$WIN_CHROOT" /usr/bin/env PATH=/usr/local/bin:/usr/bin:/bin /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$dir" "$@"
}

# Builds the ARCH chroot into DIR (which must not exist): mmdebstrap, then a Wine prefix booted
# inside it, then the marker. Logs to DIR.log.
win_chroot_build() {
  local arch=$1 dir=$2 mirror start=$SECONDS
  mirror=$(win_mirror) || { win_log "no Debian mirror in this machine's apt sources"; return 1; }
  command -v mmdebstrap >/dev/null || { win_log "mmdebstrap is missing: apt-get install mmdebstrap"; return 1; }
  if [ "$arch" != amd64 ]; then
    [ -e /proc/sys/fs/binfmt_misc/status ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
      { win_log "binfmt_misc cannot be mounted"; return 1; }
    update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
    [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] ||
      { win_log "arm64 programs cannot run here: apt-get install qemu-user-static binfmt-support"; return 1; }
  fi
  win_log "building the $arch trixie chroot with Wine in $dir (from $mirror; minutes under emulation)"
  mmdebstrap --mode=root --variant=minbase --arch="$arch" --include=wine,wine64 \
    --keyring=/usr/share/keyrings/debian-archive-keyring.gpg trixie "$dir" "$mirror" >"$dir.log" 2>&1 ||
    { tail -n 30 "$dir.log" >&2; win_log "mmdebstrap of the $arch chroot failed (log: $dir.log)"; return 1; }
  win_log "$arch chroot made in $((SECONDS - start)) s; booting its Wine prefix"
  WIN_CHROOT=$dir
  win_chroot_mount proc "$dir/proc" || return 1
  mkdir -p "$dir$WIN_CHROOT_PREFIX"
  if ! win_chroot_exec / env HOME=/root WINEPREFIX="$WIN_CHROOT_PREFIX" wineboot -i >>"$dir.log" 2>&1 ||
    ! win_chroot_exec / env HOME=/root WINEPREFIX="$WIN_CHROOT_PREFIX" wine winecfg -v win10 >>"$dir.log" 2>&1 ||
    ! win_chroot_exec / env HOME=/root WINEPREFIX="$WIN_CHROOT_PREFIX" wineserver -w >>"$dir.log" 2>&1; then
    win_chroot_exec / env WINEPREFIX="$WIN_CHROOT_PREFIX" wineserver -k >/dev/null 2>&1 || true
    win_chroot_leave
    tail -n 30 "$dir.log" >&2
    win_log "the Wine prefix in the $arch chroot could not be booted (log: $dir.log)"
    return 1
  fi
  win_chroot_leave
  printf '%s %s\n' "$WIN_CHROOT_RECIPE" "$(date -u +%FT%TZ)" >"$dir/.ocs-complete"
  win_log "$arch chroot and prefix ready in $((SECONDS - start)) s"
}

# Makes the ARCH chroot ready (from the cache, else built from nothing), mounts /proc and binds
# the repository into it, and exports WIN_CHROOT. The caller must call
# win_chroot_leave on every exit path (its EXIT trap).
# usage: win_chroot_enter ARCH
win_chroot_enter() {
  local arch=$1 cache dir
  cache=$(win_chroot_cache)
  dir="$cache/trixie-$arch"
  mkdir -p "$cache"
  if [ "$(cut -d' ' -f1 "$dir/.ocs-complete" 2>/dev/null)" != "$WIN_CHROOT_RECIPE" ]; then
    # An incomplete or outdated chroot: removed only with nothing mounted in it.
    if [ -e "$dir" ]; then
      win_nothing_mounted "$dir" || { win_log "something is still mounted under $dir: unmount it first"; return 1; }
      rm -rf --one-file-system "$dir"
    fi
    win_chroot_build "$arch" "$dir" || return 1
  fi
  if [ "$arch" != amd64 ] && [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || { win_log "binfmt_misc cannot be mounted"; return 1; }
    update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
  fi
  win_nothing_mounted "$dir" || { win_log "$dir is in use by another run (something is mounted in it)"; return 1; }
  export WIN_CHROOT=$dir
  win_chroot_mount proc "$dir/proc" || return 1
  win_chroot_mount "$OCS_ROOT" "$dir$OCS_ROOT" || return 1
}
