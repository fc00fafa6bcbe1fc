#!/usr/bin/env bash
# Time from starting the window's process to its map, the last page file
# served and the page's first frame, under a virtual display and a private
# session bus (the dev build, whose test hooks report these moments).
# Usage: bench/window_start.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
scripts/build dev brumlet >/dev/null
. testing/scratch_session.sh
scratch_session
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  /usr/bin/python3 bench/window_start.py build/dev/shell/brumlet "$runs" 2> >(grep -v '^dbus-daemon' >&2)
