#!/usr/bin/env bash
# Builds the release flavour and runs the service from the repository root,
# creating database/data.db (with a few activities) the first time.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF
if [ ! -e database/data.db ]; then
  ./build/release/src/admin/tally-admin init --demo
fi
exec ./build/release/src/tally
