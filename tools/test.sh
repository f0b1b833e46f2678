#!/usr/bin/env bash
# Builds Tally and runs every test: once in a plain build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

./tools/build.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/test --output-on-failure -j "$jobs"

./tools/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DTALLY_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

# The page in a real browser, against the plain build; screenshots of its
# main screens are left in build/test/screenshots/.
TALLY_BINARY=build/test/src/tally TALLY_ADMIN_BINARY=build/test/src/admin/tally-admin \
  TALLY_SCREENSHOTS=build/test/screenshots node --test tests/browser/*.test.mjs
