#!/bin/sh
# Runs the program as WebKitWebDriver starts it and keeps its exit status,
# which the driver would otherwise reap unseen.
"$BRUMLET_REAL_PROGRAM" "$@"
echo $? >"$BRUMLET_EXIT_FILE"
