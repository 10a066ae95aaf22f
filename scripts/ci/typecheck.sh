#!/usr/bin/env bash
# Compiles the typed usage file test/types/usage.ts against index.d.ts and lib/tensor.d.ts with
# `tsc --noEmit --strict`; its @ts-expect-error lines fail the check if a misuse stops being rejected.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
[ -x node_modules/.bin/tsc ] || { echo "typecheck: TypeScript is missing: run npm install" >&2; exit 1; }
npm run --silent typecheck
echo "typecheck: test/types/usage.ts compiles against the declarations"
