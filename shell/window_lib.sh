# Shared by the window tests: a scratch home, the program started in it, and
# waits on the lines a test build writes to standard error.
# shellcheck shell=bash

# Re-runs the calling script under a virtual display and a private session
# bus, with a scratch HOME that every service on that bus sees too.
in_display() {  # "$0" "$@"
  if [ "${BRUMLET_WINDOW_INNER:-}" = 1 ]; then return 0; fi
  scratch=$(mktemp -d /tmp/brumlet-window.XXXXXX)
  mkdir -p "$scratch/home"
  export BRUMLET_WINDOW_INNER=1 BRUMLET_WINDOW_SCRATCH=$scratch HOME=$scratch/home
  unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_RUNTIME_DIR
  export LANG=en_US.UTF-8 BRUMLET_TEST_SECRET_STORE=none NO_PROXY=127.0.0.1,localhost
  local status=0
  "${WINDOW_WRAP[@]}" xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$@" || status=$?
  rm -rf "$scratch"
  exit $status
}

fail() { echo "FAIL: $*" >&2; [ -f "${log:-}" ] && sed 's/^/  stderr: /' "$log" >&2; exit 1; }

start_program() {  # program
  log=$BRUMLET_WINDOW_SCRATCH/stderr.log
  "$1" 2>"$log" &
  pid=$!
}

stop_program() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

wait_for_line() {  # text seconds
  local deadline=$(( $(date +%s) + $2 ))
  # Each line ends with the time the program wrote it.
  while ! grep -qxE -e "brumlet: $1 \(\+[0-9]+\.[0-9]+ s\)" "$log"; do
    kill -0 "$pid" 2>/dev/null || fail "the program ended before \"$1\""
    [ "$(date +%s)" -lt "$deadline" ] || fail "no \"$1\" within $2 s"
    sleep 0.05
  done
}

main_window() {
  local id
  id=$(xdotool search --onlyvisible --name '^Brumlet$' 2>/dev/null | head -1)
  [ -n "$id" ] || fail "no visible window titled Brumlet"
  echo "$id"
}

geometry() {  # id -> "X Y W H"
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}

# Waits until the window reaches the wanted size (GTK answers a resize
# asynchronously); prints the size it ended with.
settle_size() {  # id w h
  local size i
  for i in $(seq 1 40); do
    size=$(geometry "$1" | awk '{print $3 "x" $4}')
    [ "$size" = "$2x$3" ] && break
    sleep 0.05
  done
  echo "$size"
}
