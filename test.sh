#!/usr/bin/env bash
# Builds Kiv Web Server and runs the whole test suite: plainly (release), under
# AddressSanitizer + UndefinedBehaviorSanitizer (asan), and the thread-heavy test
# programs under ThreadSanitizer (tsan); then builds every fuzz target with clang
# and runs each once over its seeds, so a target that no longer builds or fails on
# its seeds fails the suite. Installs missing system packages first.
set -euo pipefail
cd "$(dirname "$0")"

mapfile -t packages < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${packages[@]}"

# Compilations are cached by content, whatever folder the checkout is in.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

for preset in release asan tsan; do
  echo "==> configuring and building the '$preset' preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "==> running the '$preset' tests"
  ctest --preset "$preset"
done
fuzz/run.sh --seeds
echo "==> all test runs passed"
