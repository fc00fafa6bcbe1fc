#!/bin/sh
# Runs the program as WebKitWebDriver starts it and keeps its exit status,
# which the driver would otherwise reap unseen. The signals named in
# BRUMLET_IGNORED_SIGNALS ("HUP INT") reach it ignored, as nohup hands them on.
[ -z "${BRUMLET_IGNORED_SIGNALS:-}" ] || trap '' $BRUMLET_IGNORED_SIGNALS
"$BRUMLET_REAL_PROGRAM" "$@"
echo $? >"$BRUMLET_EXIT_FILE"
