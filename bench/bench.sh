#!/usr/bin/env bash
# The full benchmark (npm run bench): builds the add-on and the native baseline, fetches the
# detection model, runs every scenario, then the streamed voice-activity scenario (bench/stream.js).
# Extra arguments go to both runners (e.g. --smoke).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
bash scripts/build.sh >/dev/null
[ -x build/native_baseline ] || { echo "bench: build/native_baseline was not built" >&2; exit 1; }
bash bench/fetch-model.sh
bash bench/build.sh
node bench/run.js "$@"
exec node bench/stream.js "$@"
