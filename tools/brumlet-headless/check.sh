# shellcheck shell=bash
# Sourced by the driver test scripts: counted failures, the comparisons they
# make, and the final line. `check` and `check_like` run the driver in
# $driver on one request line.

fails=0

# Root's user keyring outlives every run: the driver gets no secure storage.
export BRUMLET_TEST_SECRET_STORE=none

fail() {  # message
  printf 'FAIL: %s\n' "$1"
  fails=$((fails + 1))
}

expect() {  # what, expected, got
  if [ "$3" != "$2" ]; then
    printf 'FAIL: %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3"
    fails=$((fails + 1))
  fi
}

expect_like() {  # what, expected with "*" standing for any text, got
  local pattern
  pattern=$(printf '%s' "$2" | sed 's/[][\\?]/\\&/g')
  # shellcheck disable=SC2053
  if [[ "$3" != $pattern ]]; then
    printf 'FAIL: %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3"
    fails=$((fails + 1))
  fi
}

# The driver's status is not swallowed: under `set -e` a driver that fails
# ends the script.
# shellcheck disable=SC2154  # $driver is set by the sourcing script
check() {  # input line, expected output
  local got
  got=$(printf '%s\n' "$1" | "$driver")
  expect "$1" "$2" "$got"
}

check_like() {  # input line, expected output with "*" standing for any text
  local got
  got=$(printf '%s\n' "$1" | "$driver")
  expect_like "$1" "$2" "$got"
}

finish() {  # what the script checked
  [ "$fails" -eq 0 ] && echo "$1: all checks passed"
  exit "$fails"
}
