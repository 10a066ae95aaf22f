#!/usr/bin/env bash
# Compiles the typed usage files under test/types against the declarations (require and import;
# moduleResolution node16, nodenext and bundler; file by file with isolatedModules and
# verbatimModuleSyntax), strict; their @ts-expect-error lines fail the check if a misuse stops being rejected.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
[ -x node_modules/.bin/tsc ] || { echo "typecheck: TypeScript is missing: run npm install" >&2; exit 1; }
npm run --silent typecheck
echo "typecheck: test/types compiles against the declarations (node16, nodenext, bundler, isolated modules)"
