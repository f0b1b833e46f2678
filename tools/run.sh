#!/usr/bin/env bash
# Builds the release flavour and runs the service from the repository root,
# creating database/data.db (with a few activities) the first time.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF
if [ -e database/data.db ]; then
  exec ./build/release/src/tally
fi

# The first time: the demo admin's password is printed once by init, and the
# service's start-up lines (every route, in debug mode) would scroll it out of
# sight, so it is said again once the service listens.
first=$(./build/release/src/admin/tally-admin init --demo)
printf '%s\n' "$first"
addr=${TALLY_ADDR:-localhost:8080}
host=${addr%:*} port=${addr##*:}
[[ $host == localhost || $host == "" || $host == *.localhost ]] && host=127.0.0.1
# A helper beside the service, which runs in the script's place so that its
# signals and its exit status are its own; the helper gives up after 10 s.
(
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
      printf '\ntally: ready on http://%s/ for the first time; sign in as:\n%s\n\n' "$addr" \
        "$(printf '%s\n' "$first" | grep -F 'password:')"
      exit 0
    fi
    sleep 0.1
  done
) &
exec ./build/release/src/tally
