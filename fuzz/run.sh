#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz", clang + libFuzzer + ASan/UBSan) and runs
# each for a bounded time, on its seeds and the corpus it grew before.
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]   fuzz (default 120 s each)
#   fuzz/run.sh --seeds                            run each target once over its
#                                                  seeds only (what ./test.sh does)
# Not part of ./test.sh in its long form: this is the long robustness run.
set -euo pipefail
cd "$(dirname "$0")/.."
seeds_only=false
if [ "${1:-}" = "--seeds" ]; then
  seeds_only=true
  shift
fi
seconds=${1:-120}
shift || true

tools/ensure-packages.sh cmake ninja-build ccache clang libclang-rt-14-dev
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
for target in "${targets[@]}"; do
  seeds=()
  [ -d "fuzz/seeds/$target" ] && seeds=("fuzz/seeds/$target")
  if $seeds_only; then
    echo "==> $target over its seeds"
    "build/fuzz/fuzz/$target" -runs=0 "${seeds[@]}" 2>&1 | tail -n 1
    continue
  fi
  corpus=fuzz/corpus-$target
  mkdir -p "$corpus"
  dict=()
  name=${target%_fuzz}
  [ -f "fuzz/$name.dict" ] && dict=("-dict=fuzz/$name.dict")
  echo "==> fuzzing $target for ${seconds}s"
  "build/fuzz/fuzz/$target" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    "$corpus" "${seeds[@]}"
done
if $seeds_only; then
  echo "==> every fuzz target ran over its seeds without a finding"
else
  echo "==> fuzzing finished without a finding"
fi
