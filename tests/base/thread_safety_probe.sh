#!/usr/bin/env bash
# Checks that clang's thread-safety analysis catches what it must in code
# built on base/mutex.hpp: compiles thread_safety_probe.cpp once per case and
# compares the outcome with the table below.
#
#   thread_safety_probe.sh CLANGXX SOURCE_DIR
set -uo pipefail
clang=$1
source_dir=$2
probe="$source_dir/tests/base/thread_safety_probe.cpp"

# case | the diagnostic it must fail with (empty: it must compile)
cases=(
  "0|"
  "1|writing variable 'value_' requires holding mutex 'mutex_'"
  "2|calling function 'bumpLocked' requires holding mutex 'mutex_'"
  "3|writing variable 'value_' requires holding mutex 'mutex_'"
  "4|reading variable 'value_' requires holding mutex 'mutex_'"
  "5|cannot call function 'wait' while mutex 'mutex_' is held"
  "6|writing variable 'value_' requires holding mutex 'mutex_'"
)

failed=0
for entry in "${cases[@]}"; do
  number=${entry%%|*}
  expected=${entry#*|}
  output=$("$clang" -std=c++20 -fsyntax-only -Wall -Wextra -Wthread-safety -Werror -I "$source_dir/src" \
    -DPROBE_CASE="$number" "$probe" 2>&1)
  status=$?
  if [ -z "$expected" ]; then
    if [ "$status" -ne 0 ]; then
      echo "case $number: should compile, but:"
      echo "$output"
      failed=1
    fi
  elif [ "$status" -eq 0 ]; then
    echo "case $number: compiled, but the analysis should have said: $expected"
    failed=1
  elif ! grep -qF -- "$expected" <<<"$output"; then
    echo "case $number: failed otherwise than with: $expected"
    echo "$output"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "thread-safety probe: ${#cases[@]} cases as expected"
exit "$failed"
