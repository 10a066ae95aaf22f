#!/usr/bin/env bash
# Compiles the typed usage files under test/types against the declarations (require and import;
# moduleResolution node16, nodenext and bundler; file by file with isolatedModules and
# verbatimModuleSyntax), strict; their @ts-expect-error lines fail the check if a misuse stops being rejected.
# Then the TypeScript guide's tsconfig and example, as written, in a project that has this
# package, under the repository's TypeScript 5 and the newest one (scripts/ci/typescript/, pinned
# by its lockfile, installed once per lockfile into the per-user cache with npm ci).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
OCS_LOG_NAME=typecheck
# shellcheck source=scripts/source-build/common.sh
source "$here/scripts/source-build/common.sh"
[ -x node_modules/.bin/tsc ] || die "TypeScript is missing: run npm install"
npm run --silent typecheck
log "test/types compiles against the declarations (node16, nodenext, bundler, isolated modules)"

manifest="$here/scripts/ci/typescript"
newest="$(ocs_cache)/typescript/$(cat "$manifest/package.json" "$manifest/package-lock.json" | sha256sum | cut -c1-16)"
if [ ! -x "$newest/node_modules/.bin/tsc" ]; then
  log "installing the newest TypeScript (npm ci of $manifest) into $newest"
  rm -rf "$newest.tmp" && mkdir -p "$newest.tmp"
  cp "$manifest/package.json" "$manifest/package-lock.json" "$newest.tmp/"
  (cd "$newest.tmp" && npm ci --ignore-scripts --no-audit --no-fund --silent) || die "npm ci of $manifest failed"
  rm -rf "$newest" && mv "$newest.tmp" "$newest"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ocs-typecheck.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/node_modules/@types"
ln -s "$here" "$work/node_modules/onnx-cpu-session"
ln -s "$here/node_modules/@types/node" "$work/node_modules/@types/node"
blocks="$here/scripts/ci/distribution/doc-blocks.js"
node "$blocks" docs/typescript.md "A project to start from" json >"$work/tsconfig.json" || die "the TypeScript guide has no tsconfig.json"
node "$blocks" docs/typescript.md "A project to start from" ts >"$work/main.mts" || die "the TypeScript guide has no example"
for tsc in "$here/node_modules/.bin/tsc" "$newest/node_modules/.bin/tsc"; do
  version=$("$tsc" --version)
  (cd "$work" && "$tsc" -p . --noEmit) || die "the TypeScript guide's example does not compile under $version"
  log "the TypeScript guide's tsconfig and example compile under $version"
done
