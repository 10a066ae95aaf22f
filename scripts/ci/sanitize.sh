#!/usr/bin/env bash
# CI stage: the add-on built with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer,
# and the whole test suite run against it (scripts/dev/sanitize.sh). Installs what a fresh machine
# lacks first. Fails on any test failure and on any sanitizer report.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

missing=()
for tool in cmake g++ make; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "ci-sanitize: installing build tools (missing: ${missing[*]})"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q cmake g++ make
fi
# node-addon-api for the build, fast-check for the fuzz tests.
if [ ! -d node_modules/node-addon-api ] || [ ! -d node_modules/fast-check ]; then
  npm install --no-audit --no-fund
fi

start=$SECONDS
bash scripts/dev/sanitize.sh
echo "ci-sanitize: done in $((SECONDS - start)) s"
