#!/usr/bin/env bash
# Checks the Debian packages in a folder (make package): lintian finds no error; each shared
# library has a versioned SONAME and exports only its public interface; and, installed (dpkg -i
# in CI, where it runs as root, removed afterwards; elsewhere unpacked with dpkg -x), the README's
# first host and a consumer of every component build against them with CMake, the first host
# also with pkg-config, and run, and so does quoteboard --plain --duration 2.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"
mapfile -t debs < <(ls "$dir"/*.deb)
echo "== lintian ${debs[*]##*/}"
lintian --tag-display-limit 0 --fail-on error "${debs[@]}" 2>&1 | grep -v 'root privileges' || true
lintian --fail-on error "${debs[@]}" > /dev/null 2>&1 || { echo "lintian reports errors"; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/norvane-packages.XXXXXX")
installed=()
cleanup() {
  if ((${#installed[@]} > 0)); then
    dpkg -r "${installed[@]}" > /dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
if [ "$(id -u)" -eq 0 ] && [ -n "${CI:-}" ]; then
  echo "== dpkg -i"
  dpkg -i "${debs[@]}" > /dev/null
  for deb in "${debs[@]}"; do installed+=("$(dpkg-deb -f "$deb" Package)"); done
  root=/
  run=()
else
  echo "== dpkg -x into $scratch/root"
  for deb in "${debs[@]}"; do dpkg -x "$deb" "$scratch/root"; done
  root="$scratch/root"
fi
libdir="$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
run=(env "LD_LIBRARY_PATH=$libdir")

echo "== exports"
scripts/check-exports.sh "$libdir/libnorvane_datastreaming.so.0"
scripts/check-exports.sh "$libdir/libnorvane_platform_core.so.0" '(Norvane::Platforms::|ORRA_)'
scripts/check-exports.sh "$libdir/libnorvane_sim.so.0" \
  '(Norvane::Sim::(ChainSpec|MarketConfig|SimulatedMarket($|::[^I])|[a-zA-Z]*Field\()|Get_Vela)'
scripts/check-exports.sh "$libdir/libnorvane_nats_platform.so.0" \
  'Norvane::(Nats::(NatsPlatform($|::[^I])|NatsSettings|Feed::[^I]|writeServerConfig|parseListen)|Replay::(ReplayPlatform($|::[^I])|Recorder::[^I]|inspectRecording|startAfter))'

echo "== a host against the packages"
cmake -S tests/package/consumer -B "$scratch/build" -G Ninja -DWITH_NATS=ON \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$scratch/build" > /dev/null
(cd "$scratch" && "${run[@]}" build/consumer && "${run[@]}" build/first_host > first_host.out &&
  tail -1 first_host.out && "${run[@]}" build/nats_consumer)
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs norvane-datastreaming)
[ "$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --variable=prefix norvane-datastreaming |
  xargs realpath)" = "$(realpath "$root/usr")" ] || { echo "pkg-config's prefix is not /usr"; exit 1; }
# shellcheck disable=SC2086
c++ -std=c++20 examples/first_host.cpp $flags -o "$scratch/first_host_pkgconfig"
output=$("${run[@]}" "$scratch/first_host_pkgconfig")
grep -q "changes: ADD_ITEM #0" <<<"$output" || { echo "the pkg-config build did not run"; exit 1; }
if compgen -G "$(dirname "${debs[0]}")/python3-norvane_*.deb" > /dev/null; then
  echo "== the Python module from its package"
  output=$(PYTHONPATH="$root/usr/lib/python3/dist-packages" "${run[@]}" /usr/bin/python3 \
    examples/python/first_host.py 1)
  grep -q "changes: ADD_ITEM #0" <<<"$output" || { echo "the Python first host did not run"; exit 1; }
fi
output=$("${run[@]}" "$root/usr/bin/quoteboard" --plain --duration 2)
grep -q '\.NV' <<<"$output" || { echo "quoteboard did not show the market"; exit 1; }
echo "packages: lintian clean, exports public, hosts built and run"
