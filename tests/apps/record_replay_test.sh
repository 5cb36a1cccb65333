#!/usr/bin/env bash
# A market recorded by norvane-record and shown again by the board's --replay: a recording
# stopped by Ctrl-C is whole (its index written), the board plays it from its start and from a
# time in it, and refuses what is not a recording or not a time, naming it.
# Usage: record_replay_test.sh RECORDER BOARD
set -uo pipefail
recorder="$1"
board="$2"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
check() {  # NAME WANTED_EXIT GOT_EXIT OUTPUT PATTERN
  if [ "$3" -ne "$2" ] || ! grep -Eq -- "$5" <<<"$4"; then
    echo "FAILED $1: exit $3 (wanted $2), said: $4"
    failed=1
  else
    echo "ok $1"
  fi
}

"$recorder" --out "$scratch/day.nvrec" --seed 5 --chain CHAIN.MAJORS --keyframe-every 0.5 \
  > "$scratch/said" 2>&1 &
pid=$!
# A job started in the background of a script ignores SIGINT until the recorder sets its own
# handler, which it does before it opens the recording: Ctrl-C comes once the file is there
# (a loaded machine under a sanitizer may take seconds to get that far).
for _ in $(seq 600); do
  [ -e "$scratch/day.nvrec" ] || ! kill -0 "$pid" 2>/dev/null && break
  sleep 0.1
done
sleep 2
kill -INT "$pid"
wait "$pid"
check stopped_by_ctrl_c_is_whole 0 $? "$(cat "$scratch/said" | tr '\n' ' '; tail -c 8 "$scratch/day.nvrec")" \
  'deltas, .* chain changes in [0-9]+ blocks.*NVRECEND$'

out=$(timeout 60 "$board" --replay "$scratch/day.nvrec" --plain --stepped 1 --window 3 2>&1)
rc=$?
check replayed_from_its_start 0 $rc "$out" 'chain COMPLETE  members 50'
check replayed_rows_shown 0 $rc "$out" '^  3  [A-Z]+\.NV'
out=$(timeout 60 "$board" --replay "$scratch/day.nvrec" --from 1 --plain --stepped 0.5 --window 3 2>&1)
check replayed_from_a_time 0 $? "$out" 'chain COMPLETE  members 50'
out=$(timeout 60 "$board" --replay "$scratch/day.nvrec" --from soon --plain --duration 0.2 2>&1)
check from_not_a_time 2 $? "$out" '^--from soon: give seconds'
out=$(timeout 60 "$board" --replay "$scratch/said" --plain --duration 0.2 2>&1)
check not_a_recording 5 $? "$out" "^replay: $scratch/said is not a recording"
out=$(timeout 60 "$recorder" --out "$scratch/no/such/dir/x.nvrec" --duration 0.2 2>&1)
check unwritable 1 $? "$out" "^norvane-record: cannot write $scratch/no/such/dir/x.nvrec"
exit $failed
