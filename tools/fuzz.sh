#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz (or $TALLY_FUZZ_DIR), and runs each for SECONDS (default
# 60), starting from the seed corpus in tests/fuzz/corpus. Targets run side by
# side, as many at once as there are cores.
#
#   tools/fuzz.sh [SECONDS] [TARGET...]    e.g. tools/fuzz.sh 3600 request
#
# What a run adds to the corpus is kept in build/fuzz/corpus/TARGET (the seeds
# in the repository are only read); an input that crashes or breaks a check is
# saved as build/fuzz/findings/TARGET-crash-..., and the script fails. Each
# target's log is build/fuzz/TARGET.log. Reproduce a finding with
#   build/fuzz/tests/fuzz/TARGET_fuzz build/fuzz/findings/TARGET-crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${TALLY_FUZZ_DIR:-build/fuzz}
seconds=${1:-60}
shift || true
targets=("$@")

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTALLY_SANITIZE=address,undefined,fuzzer-no-link -DTALLY_FUZZ=ON -DTALLY_WERROR="${TALLY_WERROR:-OFF}" >/dev/null
# Every target tests/fuzz/CMakeLists.txt defines, unless some are named.
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets <"$dir/tests/fuzz/targets.txt"
fi
cmake --build "$dir" --target tally_fuzz

mkdir -p "$dir/findings"
run() {
  local target=$1
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$dir/findings/$target-")
  if [ -f "tests/fuzz/$target.dict" ]; then
    options+=(-dict="tests/fuzz/$target.dict")
  fi
  mkdir -p "$dir/corpus/$target"
  "$dir/tests/fuzz/${target}_fuzz" "${options[@]}" "$dir/corpus/$target" "tests/fuzz/corpus/$target" \
    >"$dir/$target.log" 2>&1
}

summary() {
  local target=$1 status=$2 runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$target.log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $target: ${runs:-?} inputs in ${seconds}s, nothing found"
  else
    echo "fuzz: $target: FAILED after ${runs:-?} inputs (status $status); see $dir/$target.log"
    grep -E "fuzz check failed|ERROR: |SUMMARY: |^artifact_prefix|Test unit written" "$dir/$target.log" || true
  fi
}

failed=0
parallel=$(nproc)
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
  batch=("${targets[@]:i:parallel}")
  pids=()
  for target in "${batch[@]}"; do
    run "$target" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    status=0
    wait "${pids[$j]}" || status=$?
    summary "${batch[$j]}" "$status"
    [ "$status" -eq 0 ] || failed=1
  done
done
exit "$failed"
