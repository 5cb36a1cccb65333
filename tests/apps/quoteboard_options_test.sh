#!/usr/bin/env bash
# The board's options as a user types them: each bad one ends the board at start with exit code 2
# and a message that names what is wrong; good ones run. Usage: quoteboard_options_test.sh BOARD
set -uo pipefail
board="$1"
failed=0
# case NAME EXPECTED_EXIT MESSAGE_PATTERN ARGS...: the message is matched on stderr.
case_() {
  local name="$1" code="$2" pattern="$3"
  shift 3
  local err rc duration=(--duration 0.3)
  [[ " $* " == *" --duration "* ]] && duration=()
  err=$(timeout 60 "$board" --plain "${duration[@]}" "$@" 2>&1 >/dev/null)
  rc=$?
  if [ "$rc" -ne "$code" ] || ! grep -Eq -- "$pattern" <<<"$err"; then
    echo "FAILED $name: exit $rc (wanted $code), said: $err"
    failed=1
  else
    echo "ok $name"
  fi
}
case_ unknown_field       2 '^--fields NOPE: no such field \(the service has .*LAST' --fields LAST,NOPE
case_ unknown_sort_field  2 '^--sort NOPE: no such field'              --sort NOPE
case_ sort_not_shown      2 '^--sort BID: not among the fields shown'  --fields LAST --sort BID
case_ no_fields           2 '^--fields: give at least one field'       --fields ' , '
case_ empty_chain         2 '^--chain: give the name of a chain'       --chain ''
case_ empty_list          2 '^--syms: give at least one instrument'    --syms ' ,'
case_ chain_and_list      2 '^--chain excludes --syms'                 --chain CHAIN.TECH --syms ALAX.NV
case_ negative_duration   2 '^--duration: a number of seconds, 0 or more, is wanted, not -1$' --duration -1
case_ window_zero         2 '^--window: Value 0 not in range 1 to 200' --window 0
case_ unknown_rate        2 '^--rate: FAST not in'                     --rate FAST
case_ unknown_option      2 'The following argument was not expected: --colour' --colour
case_ stepped_needs_plain 2 'give --plain with it'                     --stepped 1 --plain=false
case_ unknown_chain       4 '^--chain NOSUCH: the chain manager knows no such chain' --chain NOSUCH --duration 30
case_ unknown_chain_stepped 4 '^--chain NOSUCH: the chain manager knows no such chain' --chain NOSUCH --stepped 1
case_ list_trimmed        0 '^$' --syms 'ALAX.NV, BORAX.NV' --sort LAST
if "$board" --help | grep -q -- '--nats'; then
  case_ empty_nats        2 '^--nats: give at least one server URL'    --nats ''
  case_ empty_env_file    2 '^--env-file: give the path'               --env-file ''
  # A port nothing listens on: the message names the URL, and never a password in it.
  case_ dead_port         5 '^network: NATS connect to nats://127\.0\.0\.1:1: ' --nats nats://127.0.0.1:1
  case_ url_password_hidden 5 'connect to nats://127\.0\.0\.1:1:' --nats nats://someone:hunter2@127.0.0.1:1
  out=$(timeout 60 "$board" --plain --nats nats://someone:hunter2@127.0.0.1:1 2>&1)
  if grep -q hunter2 <<<"$out"; then echo "FAILED: the password was shown: $out"; failed=1; fi
fi
# The list's names are trimmed: " BORAX.NV" would show as a closed instrument.
out=$(timeout 60 "$board" --plain --duration 1.5 --syms 'ALAX.NV, BORAX.NV' --sort LAST)
if grep -q 'CLOSED' <<<"$out"; then echo "FAILED: a list name kept its space: $out"; failed=1; fi
exit $failed
