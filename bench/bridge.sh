#!/usr/bin/env bash
# The page channel's round trip and event rate in the real window, under a
# virtual display and a private session bus (the dev build: it has the test
# command that emits from a worker). Usage: bench/bridge.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build dev brumlet >/dev/null
. testing/scratch_session.sh
scratch_session
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  node bench/bridge.mjs build/dev/shell/brumlet "${1:-2000}" 2> >(grep -v '^dbus-daemon\|SpiRegistry\|bus can.t be made' >&2)
