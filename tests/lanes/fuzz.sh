#!/usr/bin/env bash
# Runs every libFuzzer target in fuzz/ briefly against its seed corpus (fuzz/corpus/<name>), under
# AddressSanitizer and UndefinedBehaviorSanitizer. A finding stops the lane; the input that caused
# it is written to build/fuzz/findings/. NORV_FUZZ_SECONDS sets the time per target (default 20);
# run longer by hand with a larger value.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
seconds=${NORV_FUZZ_SECONDS:-20}
build="$root/build/fuzz"

# The fuzz preset (CMakePresets.json): clang 19, the first Debian clang whose C++23 mode
# libstdc++ 12's std::expected accepts; its build preset makes every target.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"${NORV_JOBS:-$(nproc)}" >/dev/null
targets=()
for src in fuzz/*.cpp; do targets+=("fuzz_$(basename "$src" .cpp)"); done

mkdir -p "$build/findings"
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  # New inputs go to a scratch copy, so the seed corpus in the repository stays hand-made.
  work="$build/corpus/$name"
  rm -rf "$work"
  mkdir -p "$work"
  log="$build/$name.log"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$name-" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz lane: $target found a fault; input in $build/findings/" >&2
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  echo "fuzz lane: $target: $runs inputs in ${seconds} s, $cov, no finding"
done
