#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz", clang + libFuzzer + ASan/UBSan) and runs
# each for a bounded time. Usage: fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
# Not part of ./test.sh: this is the long robustness run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
shift || true

tools/ensure-packages.sh cmake ninja-build clang libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
for target in "${targets[@]}"; do
  corpus=fuzz/corpus-$target
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$target" ] && seeds=("fuzz/seeds/$target")
  dict=()
  name=${target%_fuzz}
  [ -f "fuzz/$name.dict" ] && dict=("-dict=fuzz/$name.dict")
  echo "==> fuzzing $target for ${seconds}s"
  "build/fuzz/fuzz/$target" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    "$corpus" "${seeds[@]}"
done
echo "==> fuzzing finished without a finding"
