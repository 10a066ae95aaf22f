#!/usr/bin/env bash
# The full benchmark (npm run bench): builds the add-on and the native baseline, fetches the
# detection model, runs every scenario. Extra arguments go to bench/run.js (e.g. --smoke).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
bash scripts/build.sh >/dev/null
[ -x build/native_baseline ] || { echo "bench: build/native_baseline was not built" >&2; exit 1; }
bash bench/fetch-model.sh
exec node bench/run.js "$@"
