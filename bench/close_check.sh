#!/usr/bin/env bash
# Closes the window to the tray as soon as it maps, then again as soon as the
# tray's "Open Brumlet" has shown it, TRIALS times, and counts the closes that
# hid it within 5 s; a stand-in tray host, the dev build's test-hook lines,
# under a virtual display and a private session bus with a scratch home.
# --openbox runs the trials under openbox (installed when missing), --busy
# with four busy loops on the cores this script may use.
# Usage: bench/close_check.sh [--openbox] [--busy] [TRIALS]
# The program is $BRUMLET_PROGRAM, or the dev build's, built first.
set -euo pipefail
cd "$(dirname "$0")/.."
wm=none busy=0 trials=20
for arg in "$@"; do
  case $arg in
    --openbox) wm=openbox ;;
    --busy) busy=1 ;;
    *) trials=$arg ;;
  esac
done
if [ "$wm" = openbox ] && ! command -v openbox >/dev/null; then
  sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openbox
fi
program=${BRUMLET_PROGRAM:-}
if [ -z "$program" ]; then
  scripts/build dev brumlet >/dev/null
  program=build/dev/shell/brumlet
fi
program=$(realpath "$program")
. testing/scratch_session.sh
scratch_session
loops=()
stop_all() {
  local p
  for p in "${loops[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch_session_dir"
}
trap stop_all EXIT
if [ "$busy" = 1 ]; then
  # They inherit this script's cores, so a run under taskset loads only those.
  for _ in 1 2 3 4; do sh -c 'while :; do :; done' & loops+=($!); done
fi
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  /usr/bin/python3 bench/close_check.py "$program" "$trials" "$wm" "$([ "$busy" = 1 ] && echo busy || echo quiet)" \
  2> >(grep -v '^dbus-daemon\|SpiRegistry\|bus can.t be made' >&2)
