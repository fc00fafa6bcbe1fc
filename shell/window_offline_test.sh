#!/usr/bin/env bash
# With no network interface but loopback (a fresh network namespace for the
# display, the bus and the program) the embedded page still loads.
# Args: PROGRAM ARTIFACTS_DIR
set -euo pipefail
. "$(dirname "$0")/window_lib.sh"
WINDOW_WRAP=(unshare -n)
in_display "$0" "$@"

program=$1 artifacts=$2
mkdir -p "$artifacts"
interfaces=$(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d " ")
[ "$interfaces" = lo ] || fail "interfaces other than loopback: $interfaces"
start_program "$program"
wait_for_line "page mounted" 30
main_window >/dev/null
import -window root "$artifacts/window-offline.png"
stop_program
echo "offline window test passed"
