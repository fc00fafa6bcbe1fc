#!/usr/bin/env bash
# Process start to the main window's map and to its first painted frame, the
# release build against a GTK 3 cleaner a user would pick instead, under one
# virtual display and bus.
# Usage: bench/window_map.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
missing=()
command -v bleachbit >/dev/null || missing+=(bleachbit)
/usr/bin/python3 -c 'import Xlib' 2>/dev/null || missing+=(python3-xlib)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
scripts/build release brumlet >/dev/null
. testing/scratch_session.sh
scratch_session
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  /usr/bin/python3 bench/window_map.py build/release/shell/brumlet "$(command -v bleachbit)" "$runs" \
  2> >(grep -v '^dbus-daemon' >&2)
