#!/usr/bin/env bash
# The README's samples are the programs' own: the board's command it shows ("$ make demo
# ARGS=..." under "Two commands") is run and its output must equal the block, line for line; the
# first host's code block is examples/first_host.cpp, whole.
# Usage: readme_sample_test.sh path/to/quoteboard README.md
set -euo pipefail
board="$1"
readme="$2"
command=$(grep -m1 '^\$ make demo ARGS="' "$readme")
args=$(sed -E 's/^\$ make demo ARGS="(.*)"$/\1/' <<<"$command")
# The lines after the command, up to the block's end.
expected=$(awk -v cmd="$command" '$0 == cmd { on = 1; next } on && /^```/ { exit } on' "$readme")
# shellcheck disable=SC2086 # the README's arguments, split as make splits them
actual=$("$board" $args)
if [ "$actual" != "$expected" ]; then
  echo "FAILED: the README's sample differs from what the board prints for: $args"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "README sample matches: $args"

first_host="$(dirname "$readme")/examples/first_host.cpp"
shown=$(awk '/^## A first host/ { on = 1 } on && /^```cpp$/ { code = 1; next } code && /^```$/ { exit }
             code' "$readme")
if [ "$shown" != "$(cat "$first_host")" ]; then
  echo "FAILED: the README's first host differs from $first_host"
  diff <(echo "$shown") "$first_host" || true
  exit 1
fi
echo "README first host is examples/first_host.cpp"
