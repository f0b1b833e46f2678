#!/usr/bin/env bash
# The long load run: the mix of every route (tests/load/mix.lua) at 256
# connections for SECONDS (default 3600), against the plain build, with the
# checks of the load test at the end: no reply outside its route's statuses,
# no socket errors, one history row per 200 reply to /completeTask, no
# memory that rises with the requests in both halves of the run, descriptors
# back to their baseline. Prints the figures of the run; fails when a check fails.
#
#   tools/soak.sh [SECONDS]
#
# The long fuzz runs are tools/fuzz.sh SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}

./tools/build.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
TALLY_LOAD_SECONDS="$seconds" build/test/tests/load/tally_load_tests
