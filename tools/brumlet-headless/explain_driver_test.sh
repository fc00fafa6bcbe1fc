#!/usr/bin/env bash
# explain_rows through the driver: rows in query order, and the argument errors.
set -euo pipefail
driver=$1
source "$(dirname "$0")/check.sh"
check_like '{"cmd":"explain_rows","args":{"queries":[]}}' '{"reply":[]}'
check_like '{"cmd":"explain_rows","args":{"queries":[{"context":"temp","names":["x"]},["cache",["Thumbnails "],"/home/u/.cache/thumbnails"]]}}' \
  '{"reply":[null,{"id":"linux-thumbnails","title":"Thumbnail cache","what":"Small preview images *","remove":"Previews are made again *","verdict":"safe-rebuilds","sourceHost":"*","reviewed":"2026-11"}]}'
check_like '{"cmd":"explain_rows","args":{"queries":[{"context":"startup","names":["gnome-keyring-ssh.desktop"],"extra":1}]}}' \
  '{"reply":[{"id":"linux-gnome-keyring",*}]}'
check_like '{"cmd":"explain_rows"}' \
  '{"error":"invalid args `queries` for command `explain_rows`: command explain_rows missing required key queries"}'
check_like '{"cmd":"explain_rows","args":{"queries":"cache"}}' \
  '{"error":"invalid args `queries` for command `explain_rows`: invalid type: string \"cache\", expected a sequence"}'
check_like '{"cmd":"explain_rows","args":{"queries":[{"context":"cache"},{"names":[]}]}}' \
  '{"error":"invalid args `queries` for command `explain_rows`: missing field `context`"}'
finish "explain_rows driver"
