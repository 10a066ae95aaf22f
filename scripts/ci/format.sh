#!/usr/bin/env bash
# CI format check: every C++ source and header under src/ and platforms/ must be as clang-format
# writes it with the repository's .clang-format; each place that differs is printed, and the check
# fails. Fix with: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
command -v clang-format >/dev/null || { echo "format: clang-format is missing (Debian package clang-format)" >&2; exit 1; }
mapfile -t files < <(find src platforms -type f \( -name '*.cc' -o -name '*.h' \) | LC_ALL=C sort)
[ ${#files[@]} -gt 0 ] || { echo "format: no C++ files under src/ and platforms/" >&2; exit 1; }
clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files under src/ and platforms/ as $(clang-format --version | sed 's/^.*version \([0-9.]*\).*$/clang-format \1/') writes them"
