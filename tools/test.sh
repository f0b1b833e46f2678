#!/usr/bin/env bash
# Builds Tally and runs every test: the libraries once with clang for its
# thread-safety analysis, once in a plain build (with the load test and a
# search of everything the run printed for secrets), the Debian package in a
# clean Debian root, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrent ones under
# ThreadSanitizer, each fuzz target for a minute, then the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# What the tests need beyond building and running, which the README's
# command has just installed: only what is missing, so that this costs
# nothing on a machine set up already.
./tools/setup.sh --tests

# The layers of src/ and the format of every C++ file first: a wrong include
# or a misformatted line fails in seconds, not after a build.
./tools/check_layers.sh
./tools/check_format.sh

# The libraries and programs with clang, whose thread-safety analysis checks
# every member marked as guarded by a mutex against the locks held where it
# is used (-Wthread-safety, an error here). An unoptimised build without the
# tests: it is there for the compiler's checks, and runs nothing.
./tools/build.sh build/clang -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DTALLY_TESTS=OFF \
  -DTALLY_WERROR=ON

./tools/build.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLY_WERROR=ON
rm -rf build/test/outputs
TALLY_TEST_OUTPUT_DIR="$PWD/build/test/outputs" ctest --test-dir build/test --output-on-failure -j "$jobs"

# No password hash and no session token (64 hexadecimal digits, as the
# cookie carries it) in what the tests and the programs they ran printed:
# ctest keeps the tests' output, the test helpers kept the programs'.
if grep -rlE -e '\$argon2(id|i|d)\$' -e '\b[0-9a-f]{64}\b' build/test/Testing/Temporary/LastTest.log build/test/outputs; then
  echo "test: the files above hold a password hash or a session token" >&2
  exit 1
fi

# The Debian package, installed and run in a clean Debian 12 root (as root).
./tools/package_test.sh

./tools/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DTALLY_SANITIZE=address,undefined -DTALLY_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

# The tests that run requests and database work concurrently (the suites
# tests/CMakeLists.txt labels "concurrent"), under ThreadSanitizer.
# Boost.Asio marks the end of a handler with a standalone atomic fence,
# which ThreadSanitizer cannot follow (and GCC refuses to build with it
# under -Werror); its handlers are handed between threads through
# mutex-guarded queues, which ThreadSanitizer does follow, so the fences go.
# The one suppression, of a false positive in libstdc++, is explained in
# tests/reliability/tsan.supp. A report from the service or a test ends up in
# build/tsan/reports.
./tools/build.sh build/tsan -DCMAKE_BUILD_TYPE=Debug -DTALLY_SANITIZE=thread -DTALLY_WERROR=ON \
  -DCMAKE_CXX_FLAGS=-DBOOST_ASIO_DISABLE_FENCED_BLOCK
rm -rf build/tsan/reports
mkdir -p build/tsan/reports
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$PWD/build/tsan/reports/tsan \
suppressions=$PWD/tests/reliability/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrent
if compgen -G "build/tsan/reports/tsan*" >/dev/null; then
  cat build/tsan/reports/tsan* >&2
  exit 1
fi

# Each fuzz target for a bounded time (TALLY_FUZZ_SECONDS, default 60).
TALLY_WERROR=ON ./tools/fuzz.sh "${TALLY_FUZZ_SECONDS:-60}"

# The page in a real browser, against the plain build; screenshots of its
# main screens are left in build/test/screenshots/.
TALLY_BINARY=build/test/src/tally TALLY_ADMIN_BINARY=build/test/src/admin/tally-admin \
  TALLY_SCREENSHOTS=build/test/screenshots node --test tests/browser/*.test.mjs
