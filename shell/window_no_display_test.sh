#!/usr/bin/env bash
# Without a display the application cannot be built: the start-up message
# and exit status 101. Args: PROGRAM ARTIFACTS_DIR
set -uo pipefail
home=$(mktemp -d /tmp/brumlet-nodisplay.XXXXXX)
trap 'rm -rf "$home"' EXIT
err=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" "$1" 2>&1 >/dev/null)
status=$?
[ "$status" = 101 ] || { echo "FAIL: exit status $status, want 101 ($err)"; exit 1; }
grep -q '^error while running Brumlet: ' <<<"$err" || { echo "FAIL: message: $err"; exit 1; }
echo "no-display test passed"
