#!/usr/bin/env bash
# Drives the full-screen quote board in a tmux pseudo-terminal with keys and checks the screen:
# start, sort change, direction, window, pause then a view change (the window must come sorted
# while paused), help, another chain then a list (the status line starts clean), the plain view,
# quit; then a narrow terminal (the sort column stays, the hidden ones are named, the keys fit)
# and a short one (the header says what is on screen, + never shrinks, help says it is cut).
# Usage: quoteboard_screen_test.sh path/to/quoteboard
set -euo pipefail
board="$1"
session="norvane-board-$$"
socket="norvane-test-$$"
tmux_() { tmux -L "$socket" "$@"; }
cleanup() { tmux_ kill-server 2>/dev/null || true; }
trap cleanup EXIT

screen() { tmux_ capture-pane -p -t "$session"; }
# Waits up to 10 s for the screen to show a line matching the pattern.
expect() {
  for _ in $(seq 100); do
    if screen | grep -Eq -- "$1"; then return 0; fi
    sleep 0.1
  done
  echo "FAILED: the screen never showed: $1"; screen; exit 1
}
# The numbers of a column in screen order: the ten characters that end where its right-aligned
# header ends.
column() {
  screen | awk -v name="$1" '
    index($0, name) && !end { end = index($0, name) + length(name) - 1; next }
    end && /^ +[0-9]+  [A-Z]/ { cell = substr($0, end - 9, 10); if (cell ~ /[0-9]/) print cell + 0 }'
}
# In order, and with values in at least ten rows: an empty window is in no order.
ordered() { [ "$(column "$2" | wc -l)" -ge 10 ] && sort -g $1 -c <(column "$2") 2>/dev/null; }
# The screen may be caught between two frames on a loaded machine: the order must show within
# 5 s. A window that never comes sorted (the fault this guards) fails all the same.
eventually() {
  for _ in $(seq 50); do
    if ordered "$1" "$2"; then return 0; fi
    sleep 0.1
  done
  return 1
}
descending() { eventually -r "$1"; }
ascending() { eventually "" "$1"; }

tmux_ new-session -d -s "$session" -x 130 -y 40 "$board --seed 7 --rate HIGH"
expect 'CHAIN.MAJORS  sorted by PCTCHNG desc  window 20'
expect 'PCTCHNG v'
expect '^ +20  [A-Z]+\.NV'

tmux_ send-keys -t "$session" s      # next sort field: VOLUME
expect 'sorted by VOLUME desc'
expect 'VOLUME v'
descending 'VOLUME v' || { echo "FAILED: VOLUME is not descending"; screen; exit 1; }

tmux_ send-keys -t "$session" d      # direction
expect 'sorted by VOLUME asc'
ascending 'VOLUME ^' || { echo "FAILED: VOLUME is not ascending"; screen; exit 1; }

tmux_ send-keys -t "$session" -- -   # one row less
expect 'window 19'
expect '^ +19  [A-Z]+\.NV'
screen | grep -Eq '^ +20  [A-Z]+\.NV' && { echo "FAILED: row 20 still shown"; screen; exit 1; }

tmux_ send-keys -t "$session" p      # pause, then change the view while paused
expect 'PAUSED'
tmux_ send-keys -t "$session" S      # previous sort field: PCTCHNG, still ascending
expect 'sorted by PCTCHNG asc'
ascending 'PCTCHNG ^' || { echo "FAILED: paused view is not sorted"; screen; exit 1; }

tmux_ send-keys -t "$session" '?'    # help
expect 'Keys'
expect 'show another chain'
tmux_ send-keys -t "$session" x      # any key returns
expect 'sorted by PCTCHNG asc'

tmux_ send-keys -t "$session" c      # another chain, then a list: each starts a clean status
expect '^chain:'
tmux_ send-keys -t "$session" CHAIN.SMALL Enter
expect '^CHAIN.SMALL  sorted by PCTCHNG asc'
expect '^chain COMPLETE  members 5 '
tmux_ send-keys -t "$session" l
expect '^instruments:'
tmux_ send-keys -t "$session" 'ALAX.NV, BORAX.NV' Enter
expect '^list of 2  sorted by PCTCHNG asc'
expect '^chain -  members 2 '
expect '^ +2  BORAX.NV|^ +2  ALAX.NV'
screen | grep -q 'CLOSED\|BEGIN_NOT_FOUND\|COMPLETE' &&
  { echo "FAILED: the list's status line kept the chain's"; screen; exit 1; }

tmux_ send-keys -t "$session" c
expect '^chain:'
tmux_ send-keys -t "$session" CHAIN.TECH Enter
expect '^chain COMPLETE  members 20 '
tmux_ send-keys -t "$session" u      # the plain chain: every member, and the header says so
expect '^CHAIN.TECH  in chain order  all 20 members  rate'

quit() {
  tmux_ send-keys -t "$session" q
  for _ in $(seq 50); do
    tmux_ has-session -t "$session" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "FAILED: the board did not quit"; exit 1
}
quit

# Narrow: the instrument and the sort column stay, the others go from the right and are named.
tmux_ new-session -d -s "$session" -x 60 -y 40 "$board --seed 7 --rate HIGH"
expect '^  #  INSTRUMENT NAME +PCTCHNG v$'
expect '^  \.\.\. hidden: LAST, NETCHNG, VOLUME, BID, ASK, TRDTIME$'
expect 'c l$'
tmux_ send-keys -t "$session" s      # the sort column moves to VOLUME and stays on screen
expect 'VOLUME v'
expect 'hidden: LAST, NETCHNG, PCTCHNG, BID, ASK, TRDTIME$'
quit

# Short: 4 rows fit a window of 20; + leaves the window as it is; help says what it cut.
tmux_ new-session -d -s "$session" -x 130 -y 10 "$board --seed 7 --rate HIGH"
expect '^CHAIN.MAJORS  sorted by PCTCHNG desc  window 20 \(4 on screen\)'
expect '^  \.\.\. 16 more rows$'
tmux_ send-keys -t "$session" +
sleep 0.5
expect '^CHAIN.MAJORS  sorted by PCTCHNG desc  window 20 \(4 on screen\)'
tmux_ send-keys -t "$session" '?'
expect 'more lines: a taller terminal shows them'
tmux_ send-keys -t "$session" x
expect 'window 20 \(4 on screen\)'
quit
echo "board driven and quit"
