#!/usr/bin/env bash
# The quote board on the network platform, all on this machine, deployed as on several: the
# feed writes a secure server configuration (TLS with its own authority, the feed's and the
# hosts' users) into a scratch folder, nats-server runs it on a free loopback port, the feed
# serves with feed.env and the board reads with host.env. All is stopped when the board quits
# (or this script is interrupted). Arguments go to the board.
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

"$build/apps/feed/norvane-feed" --write-server-config "$scratch/net" --listen 127.0.0.1:4222 \
  > "$scratch/write.log"
# Port -1 over the file's: the server takes a free one and says which in its log.
"$server" -c "$scratch/net/nats-server.conf" -a 127.0.0.1 -p -1 -l "$scratch/server.log" &
pids+=($!)
url=""
for _ in $(seq 100); do
  url=$(grep -o 'Listening for client connections on [0-9.]*:[0-9]*' "$scratch/server.log" 2>/dev/null |
    sed 's/.* on /tls:\/\//' || true)
  [ -n "$url" ] && break
  sleep 0.05
done
if [ -z "$url" ]; then
  echo "nats-server did not start; its log:" >&2
  cat "$scratch/server.log" >&2 || true
  exit 1
fi
"$build/apps/feed/norvane-feed" --env-file "$scratch/net/feed.env" --nats "$url" \
  > "$scratch/feed.log" 2>&1 &
pids+=($!)
"$build/apps/quoteboard/quoteboard" --env-file "$scratch/net/host.env" --nats "$url" "$@"
