#!/usr/bin/env bash
# Selecting all of a 20,000-entry Disk Cleaner category in the built page
# (design preview, Debian's chromium): the time from the click to the next
# frame, six toggles. Target: under 100 ms each.
#   bench/page_select.sh
set -euo pipefail
cd "$(dirname "$0")/../ui"
node --test --test-concurrency=1 --test-name-pattern='20,000-entry category' browser/ 2>&1 |
  grep -E 'select all of 20,000 entries|^# (pass|fail)'
