#!/usr/bin/env bash
# explain_rows through the driver: rows in query order, and the argument errors.
set -euo pipefail
driver=$1
fails=0
check() {  # input, expected output; "*" stands for any text
  local got pattern
  got=$(printf '%s\n' "$1" | "$driver")
  pattern=$(printf '%s' "$2" | sed 's/[][\\?]/\\&/g')
  # shellcheck disable=SC2053
  if [[ "$got" != $pattern ]]; then
    printf 'FAIL: %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$got"
    fails=$((fails + 1))
  fi
}
check '{"cmd":"explain_rows","args":{"queries":[]}}' '{"reply":[]}'
check '{"cmd":"explain_rows","args":{"queries":[{"context":"temp","names":["x"]},["cache",["Thumbnails "],"/home/u/.cache/thumbnails"]]}}' \
  '{"reply":[null,{"id":"linux-thumbnails","title":"Thumbnail cache","what":"Small preview images *","remove":"Previews are made again *","verdict":"safe-rebuilds","sourceHost":"*","reviewed":"2026-11"}]}'
check '{"cmd":"explain_rows","args":{"queries":[{"context":"startup","names":["gnome-keyring-ssh.desktop"],"extra":1}]}}' \
  '{"reply":[{"id":"linux-gnome-keyring",*}]}'
check '{"cmd":"explain_rows"}' \
  '{"error":"invalid args `queries` for command `explain_rows`: command explain_rows missing required key queries"}'
check '{"cmd":"explain_rows","args":{"queries":"cache"}}' \
  '{"error":"invalid args `queries` for command `explain_rows`: invalid type: string \"cache\", expected a sequence"}'
check '{"cmd":"explain_rows","args":{"queries":[{"context":"cache"},{"names":[]}]}}' \
  '{"error":"invalid args `queries` for command `explain_rows`: missing field `context`"}'
[ "$fails" -eq 0 ] && echo "explain_rows driver: all checks passed"
exit "$fails"
