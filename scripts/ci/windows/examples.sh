#!/usr/bin/env bash
# The real examples on Windows: examples/ocr.js and examples/vad.js run by the official Windows
# Node.js under Wine, from a clone's tree with the Windows prebuilt installed by npm, on pictures
# rendered and recordings synthesised here (as the Linux example tests make them). The models are
# fetched beforehand into the stage's own cache (the Windows node.exe of CI comes without npm).
# Each output must equal the Linux run's on the same file: the same text, boxes and segments, and
# the same pixels in the picture --out draws.
#
#   bash scripts/ci/windows/examples.sh DIST      DIST holds the tarballs of npm run pack:all
#
# Needs git, ImageMagick with the DejaVu fonts, espeak-ng and sox (Debian packages imagemagick
# fonts-dejavu-core espeak-ng sox), and root for the Wine chroot of the Windows stage (chroot.sh).
# Everything lives in build/ci-windows/examples; the Windows Node.js is WIN_NODE_VERSION.
# No Wine process is left running.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
# shellcheck source=scripts/ci/windows/common.sh
source "$root/scripts/ci/windows/common.sh"
cd "$root"
export LC_ALL=C.UTF-8

dist=$(cd "${1:?usage: examples.sh DIST}" && pwd)
version=$(node -p 'require("./package.json").version')
win32_tgz=$dist/onnx-cpu-session-win32-x64-$version.tgz
[ -f "$win32_tgz" ] || { win_log "examples: $win32_tgz is missing: run npm run pack:all -- $dist first"; exit 1; }
# The chroot's mounts (when this script made them) are undone on every exit path.
trap win_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
win_need_wine
for tool in git convert espeak-ng sox soxi; do
  command -v "$tool" >/dev/null || { win_log "examples: $tool is missing: apt-get install git imagemagick fonts-dejavu-core espeak-ng sox"; exit 1; }
done
node_exe=$(win_node_exe)

work=$root/build/ci-windows/examples
rm -rf --one-file-system "$work"
mkdir -p "$work/inputs" "$work/linux" "$work/windows" "$work/cache"
failed=0
ok() { win_log "examples: ok $*"; }
bad() {
  failed=$((failed + 1))
  win_log "examples: FAIL $*"
}

# 1. A clone's tree, set up the way the examples' README tells a Windows user to set up a version
# that is not published yet: the tracked files, npm install without scripts, then the Windows
# tarball with optional dependencies included (npm told it is on win32 x64).
tree=$work/tree
mkdir -p "$tree"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$tree"
npm_win=(--os=win32 --cpu=x64 --ignore-scripts --no-audit --no-fund --prefer-offline)
if ! (cd "$tree" && npm install "${npm_win[@]}" && npm install --no-save --include=optional "${npm_win[@]}" "$win32_tgz") >"$work/npm.log" 2>&1 ||
  [ ! -f "$tree/node_modules/onnx-cpu-session-win32-x64/onnxruntime.dll" ]; then
  sed 's/^/    | /' "$work/npm.log" >&2
  bad "npm install of the clone's tree for win32 with the Windows tarball"
  exit 1
fi

# 2. The inputs. Pictures: text drawn by ImageMagick, as test/example-ocr.test.js draws it (navy
# serif lines with a word gap; tilted words and two words side by side, as JPEG). Recordings:
# sentences spoken by espeak-ng, trimmed to their voiced part and placed between stretches of
# silence over low white noise with sox, as test/example-vad.test.js places them.
in=$work/inputs
convert -size 900x260 xc:white -font DejaVu-Serif -pointsize 50 -fill navy \
  -annotate +30+90 'Hello from Node' -annotate +30+200 'Read me 42 times' "$in/note.png"
convert -size 1600x700 xc:white -font DejaVu-Sans -pointsize 84 -fill black \
  -annotate 8x8+100+200 'Tilted words here' -annotate +100+580 left -annotate +1050+565 right \
  -quality 85 "$in/tilted.jpg"
f32=(-e floating-point -b 32)
espeak-ng -w "$in/said0.wav" 'The quick brown fox jumps over the lazy dog'
espeak-ng -w "$in/said1.wav" 'Please call me back when you arrive at the station'
# recording NAME RATE CHANNELS ENCODING...: silence 1.5 s, sentence 0, silence 2 s, sentence 1, silence 1.5 s.
recording() {
  local name=$1 rate=$2 channels=$3 parts=() k=0
  shift 3
  for item in 1.5 0 2 1 1.5; do
    local part=$in/$name-part$k.wav
    if [ $((k % 2)) -eq 0 ]; then
      sox -n -r "$rate" -c 1 "${f32[@]}" "$part" trim 0 "$item"
    else
      sox "$in/said$item.wav" -r "$rate" -c 1 "${f32[@]}" "$part" silence 1 0.01 1% reverse silence 1 0.01 1% reverse
    fi
    parts+=("$part")
    k=$((k + 1))
  done
  sox "${parts[@]}" "$in/$name-speech.wav"
  sox -n -r "$rate" -c 1 "${f32[@]}" "$in/$name-noise.wav" synth "$(soxi -D "$in/$name-speech.wav")" whitenoise vol 0.01
  sox -m -v 0.8 "$in/$name-speech.wav" -v 1 "$in/$name-noise.wav" -c "$channels" "$@" "$in/$name.wav"
}
recording speech-16k 16000 1 -e signed-integer -b 16
recording speech-44k-stereo 44100 2 "${f32[@]}"
ok "inputs made: note.png, tilted.jpg, speech-16k.wav, speech-44k-stereo.wav"

# 3. The models, fetched and checked once into the stage's own cache.
ONNX_CPU_SESSION_CACHE=$work/cache node examples/lib/models.js >"$work/models.log" 2>&1 ||
  { cat "$work/models.log" >&2; bad "the models could not be fetched"; exit 1; }

# 4. Each example on each input, on Linux (this checkout's build) and under Wine, with the same
# arguments; the Windows run gets Windows paths.
win_prefix "$root/build/ci-windows/prefix"
# check EXAMPLE INPUT [--out]: one example on one input, with --json (and --out for the boxes).
check() {
  local example=$1 input=$2 name=${2%.*} status=0 detail
  local linux_args=("$in/$input" --json) windows_args=("$(win_path "$in/$input")" --json)
  if [ "${3:-}" = --out ]; then
    linux_args+=(--out "$work/linux/$name-boxes.png")
    windows_args+=(--out "$(win_path "$work/windows/$name-boxes.png")")
  fi
  if ! ONNX_CPU_SESSION_CACHE=$work/cache node "examples/$example.js" "${linux_args[@]}" \
    >"$work/linux/$name.stdout" 2>"$work/linux/$name.stderr"; then
    sed 's/^/    | /' "$work/linux/$name.stderr" >&2
    bad "$example.js $input on Linux"
    return
  fi
  (cd "$tree" && ONNX_CPU_SESSION_CACHE=$(win_path "$work/cache") \
    win_run 300 "$work/windows/$name" "$node_exe" "examples\\$example.js" "${windows_args[@]}") || status=$?
  if [ "$status" -ne 0 ]; then
    sed 's/^/    | /' "$work/windows/$name.stdout" "$work/windows/$name.stderr" >&2
    bad "$example.js $input under Wine: exit status $status"
    return
  fi
  if ! cmp -s "$work/linux/$name.stdout" "$work/windows/$name.stdout"; then
    { diff "$work/linux/$name.stdout" "$work/windows/$name.stdout" || true; } | sed 's/^/    | /' >&2
    bad "$example.js $input: the Windows output differs from the Linux output (< Linux, > Windows)"
    return
  fi
  detail=$(node -e '
    const found = JSON.parse(require("node:fs").readFileSync(process.argv[1], "utf8"));
    console.log(found.map((f) => (f.text !== undefined ? JSON.stringify(f.text) : `${f.start}-${f.end} s`)).join(", ") || "nothing found");
  ' "$work/linux/$name.stdout")
  if [ "${3:-}" = --out ]; then
    # The drawn boxes: the same pixels in both pictures (the PNG encoders may compress differently).
    if ! node -e '
      const { PNG } = require("pngjs");
      const [a, b] = process.argv.slice(1).map((f) => PNG.sync.read(require("node:fs").readFileSync(f)));
      process.exit(a.width === b.width && a.height === b.height && Buffer.compare(a.data, b.data) === 0 ? 0 : 1);
    ' "$work/linux/$name-boxes.png" "$work/windows/$name-boxes.png"; then
      bad "$example.js $input: the boxes drawn under Wine differ from those drawn on Linux"
      return
    fi
    detail="$detail; the same pixels in --out"
  fi
  ok "$example.js $input under Wine prints what Linux prints: $detail"
}
check ocr note.png --out
check ocr tilted.jpg --out
check vad speech-16k.wav
check vad speech-44k-stereo.wav

[ "$failed" -eq 0 ]
