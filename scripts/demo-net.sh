#!/usr/bin/env bash
# The quote board on the network platform, all on this machine: a nats-server with JetStream in a
# scratch folder on a free loopback port, the feed, and the board. Both are stopped when the board
# quits (or this script is interrupted). Arguments go to the board.
set -euo pipefail

build=${BUILD_DIR:-build/release}
server=$(command -v nats-server || echo /usr/sbin/nats-server)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/norvane-demo-net.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

# Port -1: the server takes a free one and says which in its log.
"$server" -a 127.0.0.1 -p -1 -js -sd "$scratch/store" -l "$scratch/server.log" &
pids+=($!)
url=""
for _ in $(seq 100); do
  url=$(grep -o 'Listening for client connections on [0-9.]*:[0-9]*' "$scratch/server.log" 2>/dev/null |
    sed 's/.* on /nats:\/\//' || true)
  [ -n "$url" ] && break
  sleep 0.05
done
if [ -z "$url" ]; then
  echo "nats-server did not start; its log: $scratch/server.log" >&2
  exit 1
fi
"$build/apps/feed/norvane-feed" --nats "$url" > "$scratch/feed.log" 2>&1 &
pids+=($!)
"$build/apps/quoteboard/quoteboard" --nats "$url" "$@"
