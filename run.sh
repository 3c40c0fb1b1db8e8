#!/usr/bin/env bash
# Builds the release preset of Kiv Web Server and starts the program with the
# arguments given (for example: ./run.sh --headless --port 8080).
# Installs missing system packages first.
set -euo pipefail
cd "$(dirname "$0")"

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}"

echo "==> configuring and building the 'release' preset"
cmake --preset release >/dev/null
cmake --build --preset release

program=build/release/src/app/kiv-server
if [ ! -x "$program" ]; then
  echo "==> the libraries are built; the kiv-server program is not part of this build yet"
  exit 0
fi
echo "==> starting $program $*"
exec "$program" "$@"
