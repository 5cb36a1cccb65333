#!/usr/bin/env bash
# The desktop board in a real X window (Xvfb), its screenshot taken after two seconds: a PNG of
# the window's size with the table drawn (many colours, not a blank window), and the options a
# user may get wrong refused with exit code 2. Given norvane-record too, a recording shown the
# same way with --replay.
set -euo pipefail
desk="$1"
recorder="${2:-}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

xvfb-run -a -s "-screen 0 1280x800x24" "$desk" --seed 7 --screenshot "$out/desk.png" --duration 2
read -r width height colours < <(identify -format "%w %h %k\n" "$out/desk.png")
echo "screenshot: ${width}x${height}, ${colours} colours"
[ "$width" -ge 600 ] && [ "$height" -ge 400 ] || { echo "too small"; exit 1; }
[ "$colours" -ge 16 ] || { echo "blank: ${colours} colours"; exit 1; }

if [ -n "$recorder" ]; then
  "$recorder" --out "$out/day.nvrec" --seed 7 --chain CHAIN.MAJORS --duration 1.5 > /dev/null
  xvfb-run -a -s "-screen 0 1280x800x24" "$desk" --replay "$out/day.nvrec" --from 0.5 \
    --screenshot "$out/replay.png" --duration 1.5
  read -r width height colours < <(identify -format "%w %h %k\n" "$out/replay.png")
  echo "replay screenshot: ${width}x${height}, ${colours} colours"
  [ "$colours" -ge 16 ] || { echo "blank replay: ${colours} colours"; exit 1; }
  set +e
  QT_QPA_PLATFORM=offscreen "$desk" --replay "$out/day.nvrec" --from later > /dev/null 2> "$out/err"
  code=$?
  set -e
  [ "$code" -eq 2 ] && grep -q "^norvane-desk: --from later" "$out/err" ||
    { echo "--from later: exit $code"; cat "$out/err"; exit 1; }
fi

for bad in "--window 0" "--duration -1" "--sort BID --fields LAST" "--screenshot $out/x.png" \
  "--speed 2"; do
  set +e
  # shellcheck disable=SC2086
  QT_QPA_PLATFORM=offscreen "$desk" $bad > /dev/null 2> "$out/err"
  code=$?
  set -e
  [ "$code" -eq 2 ] || { echo "$bad: exit $code, not 2"; cat "$out/err"; exit 1; }
  grep -q "^norvane-desk: --" "$out/err" || { echo "$bad: no message"; cat "$out/err"; exit 1; }
done
echo "desk screenshot test passed"
