#!/usr/bin/env bash
# The driver's protocol: one answer per request line, in order.
set -euo pipefail
driver=$1
fails=0
check() {  # input, expected output
  local got
  got=$(printf '%s\n' "$1" | "$driver")
  if [ "$got" != "$2" ]; then
    printf 'FAIL: %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$got"
    fails=$((fails + 1))
  fi
}
check '{"cmd":"nope"}' '{"error":"Command nope not found"}'
check '{"cmd":"nope","args":{}}' '{"error":"Command nope not found"}'
check 'not json' '{"error":"invalid request: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: '"'"'no'"'"'"}'
check '{"cmd":"a","cmd":"b"}' '{"error":"invalid request: duplicate field `cmd`"}'
check '{"args":{}}' '{"error":"invalid request: missing field `cmd`"}'
got=$(printf '%s\n' '{"cmd":"x"}' '' '{"cmd":"y"}' | "$driver")
[ "$got" = $'{"error":"Command x not found"}\n{"error":"Command y not found"}' ] || { echo "FAIL: two lines: $got"; fails=$((fails + 1)); }
[ "$fails" -eq 0 ] && echo "driver protocol: all checks passed"
exit "$fails"
