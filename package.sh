#!/usr/bin/env bash
# Builds the Debian package of the kiv-server program from the release preset:
# build/package/kiv-server_VERSION-1_ARCH.deb (see the README's "Install the
# program"). Installs missing system packages first.
set -euo pipefail
cd "$(dirname "$0")"

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

echo "==> configuring and building the 'release' preset"
cmake --preset release >/dev/null
cmake --build --preset release
echo "==> packing"
cpack --config build/release/CPackConfig.cmake -B build/package
