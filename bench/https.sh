#!/usr/bin/env bash
# The per-call cost of a status check (auth_status: two requests) over
# HTTPS against the same over plain HTTP, both against a loopback fake with
# keep-alive; the client's wall and CPU time per call, medians of
# interleaved rounds (the dev build, whose test variables point the client
# at the fake and trust its CA).
# Usage: bench/https.sh [ROUNDS] [CALLS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
calls=${2:-200}
scripts/build dev https-bench >/dev/null
dir=$(mktemp -d "${TMPDIR:-/tmp}/brumlet-https.XXXXXX")
trap 'exec 3>&-; wait; rm -rf "$dir"' EXIT
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
(
  cd "$dir"
  openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj '/CN=Bench CA'
  openssl req $ec -keyout server.key -out server.csr -subj '/CN=127.0.0.1'
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out server.pem -days 2 -extfile ext.cnf
) >/dev/null 2>&1
exec 3> >(exec /usr/bin/python3 bench/https_fake.py "$dir/server.pem" "$dir/server.key" >"$dir/bases")
until [ -s "$dir/bases" ]; do sleep 0.05; done
read -r https_base http_base <"$dir/bases"
BRUMLET_TEST_CA_FILE=$dir/ca.pem build/dev/bench/https-bench "$https_base" "$http_base" "$rounds" "$calls"
