#!/usr/bin/env bash
# The desktop board in a real X window (Xvfb), its screenshot taken after two seconds: a PNG of
# the window's size with the table drawn (many colours, not a blank window), and the options a
# user may get wrong refused with exit code 2.
set -euo pipefail
desk="$1"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

xvfb-run -a -s "-screen 0 1280x800x24" "$desk" --seed 7 --screenshot "$out/desk.png" --duration 2
read -r width height colours < <(identify -format "%w %h %k\n" "$out/desk.png")
echo "screenshot: ${width}x${height}, ${colours} colours"
[ "$width" -ge 600 ] && [ "$height" -ge 400 ] || { echo "too small"; exit 1; }
[ "$colours" -ge 16 ] || { echo "blank: ${colours} colours"; exit 1; }

for bad in "--window 0" "--duration -1" "--sort BID --fields LAST" "--screenshot $out/x.png"; do
  set +e
  # shellcheck disable=SC2086
  QT_QPA_PLATFORM=offscreen "$desk" $bad > /dev/null 2> "$out/err"
  code=$?
  set -e
  [ "$code" -eq 2 ] || { echo "$bad: exit $code, not 2"; cat "$out/err"; exit 1; }
  grep -q "^norvane-desk: --" "$out/err" || { echo "$bad: no message"; cat "$out/err"; exit 1; }
done
echo "desk screenshot test passed"
