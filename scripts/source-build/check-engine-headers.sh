#!/usr/bin/env bash
# Verifies the engine headers and license notice kept under third_party/onnxruntime against its
# SHA256SUMS, and that the folder holds no file the list does not name (a CI stage).
set -euo pipefail
dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../third_party/onnxruntime" && pwd)
cd "$dir"
fail() { printf 'check-engine-headers: FAIL: %s\n' "$*" >&2; exit 1; }
[ -s SHA256SUMS ] || fail "$dir/SHA256SUMS is missing or empty"
sha256sum --check --strict --quiet SHA256SUMS || fail "a file under $dir differs from SHA256SUMS"
listed=$(cut -d' ' -f3- SHA256SUMS | LC_ALL=C sort)
present=$(find LICENSE include -type f | LC_ALL=C sort)
[ "$listed" = "$present" ] || fail "the files under $dir differ from those SHA256SUMS lists:
$(diff <(printf '%s\n' "$listed") <(printf '%s\n' "$present") || true)"
printf 'check-engine-headers: %s files match SHA256SUMS\n' "$(printf '%s\n' "$listed" | wc -l)"
