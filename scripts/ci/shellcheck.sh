#!/usr/bin/env bash
# CI stage: shellcheck over every shell script git tracks (the *.sh files and any other file whose
# first line names a shell, such as .ci/run), at warning level, following the files each one
# sources. Fails on any finding. Needs Debian's shellcheck (.ci/run installs it).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here" || exit 1
command -v shellcheck >/dev/null || { echo "shellcheck: missing (Debian: apt-get install shellcheck)" >&2; exit 1; }
command -v git >/dev/null || { echo "shellcheck: git lists the scripts and is missing (Debian: apt-get install git)" >&2; exit 1; }

files=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  case "$file" in
    *.sh) files+=("$file") ;;
    *) if head -n 1 "$file" | grep -Eq '^#!.*[/ ](ba|da|k)?sh( |$)'; then files+=("$file"); fi ;;
  esac
done < <(git ls-files -z)
[ ${#files[@]} -gt 0 ] || { echo "shellcheck: git lists no shell script here" >&2; exit 1; }
shellcheck --version | sed -n 's/^version: /shellcheck: version /p'
shellcheck --external-sources --severity=warning "${files[@]}"
echo "shellcheck: ${#files[@]} scripts, no finding at warning level"
