# Sourced by the driver scripts that talk to brumlet-fake-services, after
# check.sh, with $fakes (the fakes program) and $scratch (a private folder)
# set. The fakes print their base addresses on one line, then run until
# their control pipe closes, then print what they recorded.
start_fakes() {  # scripts for the fakes ([identity:]PATH[+]=REPLY)
  rm -f "$scratch/ctl" "$scratch/fakes.out"
  mkfifo "$scratch/ctl"
  "$fakes" "$@" <"$scratch/ctl" >"$scratch/fakes.out" &
  fakes_pid=$!
  exec {ctl}>"$scratch/ctl"
  for _ in $(seq 200); do
    [ -s "$scratch/fakes.out" ] && break
    sleep 0.05
  done
  local bases
  bases=$(head -n 1 "$scratch/fakes.out")
  BRUMLET_FUNCTIONS_BASE=$(jq -r .account <<<"$bases")
  BRUMLET_TEST_IDENTITY_BASE=$(jq -r .identity <<<"$bases")
  BRUMLET_TEST_ANALYTICS_BASE=$(jq -r .analytics <<<"$bases")
  export BRUMLET_FUNCTIONS_BASE BRUMLET_TEST_IDENTITY_BASE BRUMLET_TEST_ANALYTICS_BASE
}

stop_fakes() {  # leaves what the fakes recorded in $recorded
  exec {ctl}>&-
  wait "$fakes_pid"
  fakes_pid=
  recorded=$(tail -n +2 "$scratch/fakes.out")
  expect "no violations" "" "$(jq -r 'select(.violation) | .violation' <<<"$recorded")"
}
