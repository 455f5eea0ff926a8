#!/usr/bin/env bash
# web/tests/run.sh BUILD: the WebAssembly tests under node's test runner (make web-test). BUILD
# holds the native build (bin/quindle, lib/libquindle-seeded.so), web/ (make web) and web-host/
# (the native helpers). The playground test installs playwright-core with npm ci first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
export QUINDLE_BUILD="$build"
if ! command -v npm >/dev/null; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y -qq --no-install-recommends npm
fi
(cd "$here/.." && npm ci --no-audit --no-fund --loglevel=error)
exec node --test --test-reporter=spec "$here"/*.test.mjs
