#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks and the demo need,
# when any of them is missing. Runs apt-get as root, or through sudo.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format clang-tidy libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libncurses-dev libcli11-dev libfmt-dev pkgconf tmux
  nats-server libnats-dev libprotobuf-dev protobuf-compiler libssl-dev libcrypt-dev
  dpkg-dev file lintian
  qt6-base-dev xvfb xauth imagemagick
  pybind11-dev python3-dev python3-pytest python3-pandas
  libzstd-dev
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
