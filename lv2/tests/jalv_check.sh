#!/usr/bin/env bash
# jalv, the reference LV2 host, loads every plugin of the bundle and runs it for a moment under
# a JACK server with its dummy driver (no sound card): a plugin it cannot instantiate or whose
# ports it refuses makes jalv exit without naming it.
#
#   jalv_check.sh BUNDLE_DIR URI...
set -euo pipefail
bundle_dir=$(realpath "$1") # lilv takes only absolute folders
shift
work=$(mktemp -d)
export JACK_DEFAULT_SERVER="quindle-check-$$"
jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
jack=$!
trap 'kill "$jack" 2>/dev/null; wait "$jack" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
    jack_lsp >/dev/null 2>&1 && break
    sleep 0.1
done
failed=0
for uri in "$@"; do
    # -p prints the control values once the plugin runs; jalv stops at the end of its input
    # (none here), or at the latest when its time is up.
    LV2_PATH=$bundle_dir timeout 3 jalv -p -n quindle-check "$uri" </dev/null >"$work/jalv.log" 2>&1 || true
    if grep -q "^Plugin: *$uri\$" "$work/jalv.log" && grep -q "^Block length:" "$work/jalv.log" &&
        grep -q " = " "$work/jalv.log"; then
        echo "ok   jalv runs $uri"
    else
        echo "FAIL jalv did not run $uri:" >&2
        cat "$work/jalv.log" >&2
        failed=1
    fi
done
exit "$failed"
