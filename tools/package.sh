#!/usr/bin/env bash
# Builds the Debian package: a release build installed below /usr, packed by
# CPack into build/package/tally_VERSION_ARCH.deb, whose path it prints last.
# Needs what tools/setup.sh --tests installs (dpkg-dev, file, and the chart
# library from npm).
#
#   tools/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -e node_modules/uplot/dist/uPlot.esm.js ]; then
  echo "package: node_modules/uplot is missing; run tools/setup.sh first" >&2
  exit 1
fi
./tools/build.sh build/package -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
rm -f build/package/tally_*.deb
(cd build/package && cpack -G DEB >/dev/null)
ls build/package/tally_*.deb
