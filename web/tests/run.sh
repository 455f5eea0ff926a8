#!/usr/bin/env bash
# web/tests/run.sh BUILD: the WebAssembly tests under node's test runner (make web-test). BUILD
# holds the native build (bin/quindle, lib/libquindle-seeded.so), web/ (make web) and web-host/
# (the native helpers). The playground test installs playwright-core with npm ci first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
export QUINDLE_BUILD="$build"
(cd "$here/.." && npm ci --no-audit --no-fund --loglevel=error)
exec node --test --test-concurrency=4 "$here"/*.test.mjs
