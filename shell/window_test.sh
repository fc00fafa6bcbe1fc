#!/usr/bin/env bash
# The window maps centred at 1100x720, cannot shrink below 900x620 and grows
# without limit; the page's React root mounts; afterwards the scratch home
# holds no web-view storage. Saves screenshots and the list of files that
# system libraries wrote into the home. Args: PROGRAM ARTIFACTS_DIR
set -euo pipefail
. "$(dirname "$0")/window_lib.sh"
WINDOW_WRAP=()
in_display "$0" "$@"

program=$1 artifacts=$2
mkdir -p "$artifacts"
start_program "$program"
wait_for_line "window mapped" 30
wait_for_line "page mounted" 30
id=$(main_window)

read -r x y w h < <(geometry "$id")
read -r sw sh < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
[ "${w}x${h}" = 1100x720 ] || fail "opened at ${w}x${h}, want 1100x720"
[ "$x" = $(( (sw - w) / 2 )) ] && [ "$y" = $(( (sh - h) / 2 )) ] ||
  fail "opened at $x,$y on a ${sw}x${sh} screen: not centred"
grep -q "page served /index.html" "$log" || fail "the page shell was not served"
import -window root "$artifacts/window-open.png"

hints=$(xprop -id "$id" WM_NORMAL_HINTS)
grep -q "minimum size: 900 by 620" <<<"$hints" || fail "size hints lack the minimum: $hints"
! grep -q "maximum size" <<<"$hints" || fail "the window has a maximum size: $hints"
xdotool windowsize "$id" 500 400
[ "$(settle_size "$id" 900 620)" = 900x620 ] || fail "shrank to $(geometry "$id")"
xdotool windowsize "$id" 1800 1050
[ "$(settle_size "$id" 1800 1050)" = 1800x1050 ] || fail "did not grow: $(geometry "$id")"
import -window root "$artifacts/window-grown.png"
stop_program

# Web-view storage of any kind, anywhere in the home.
found=$(find "$HOME" \( -iname '*webkit*' -o -iname 'LocalStorage' -o -iname 'IndexedDB' \
  -o -iname 'CacheStorage' -o -iname '*cookies*' -o -iname 'WebsiteData' -o -iname 'storage' \
  -o -iname 'hsts-storage*' -o -iname 'mediakeys' -o -iname 'databases' \) -print)
find "$HOME" -mindepth 1 | sed "s|^$HOME|~|" | sort >"$artifacts/window-home-files.txt"
[ -z "$found" ] || fail "web-view storage in the home: $found"
echo "home after the run (also in $artifacts/window-home-files.txt):"
sed 's/^/  /' "$artifacts/window-home-files.txt"
echo "window test passed"
