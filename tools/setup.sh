#!/usr/bin/env bash
# Installs what Tally needs to build, run and test on Debian 12, and only what
# is missing, then the npm packages of package-lock.json. Safe to run again.
# Needs root; asks sudo for it when run as a user.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=CI "$0" "$@"
fi

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libsqlite3-dev libkainjow-mustache-dev libfmt-dev libsodium-dev libicu-dev
  sqlite3  # the browser tests and the growth benchmark fill their large databases with it
  libgtest-dev googletest
  clang libclang-rt-14-dev llvm  # the fuzz targets (tools/fuzz.sh)
  wrk nginx curl  # the load test and the benchmark (tools/bench.sh)
  python3 python3-jsonschema  # the check of the API document against the service (tests/api_doc/)
  python3-prometheus-client  # the metrics test parses the exposition with it
  chromium fonts-dejavu-core
  dpkg-dev debootstrap strace systemd python3  # the package and its test (tools/package_test.sh)
)
# The browser tests and the chart library come from npm. A Node.js that did
# not come from Debian is kept as it is.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: every package is installed"
fi

# The npm packages of package-lock.json, installed as whoever ran this script,
# so that node_modules/ is theirs; then the chart library where the page
# loads it (scripts/vendor/, never committed).
cd "$(dirname "$0")/.."
as_user=()
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  as_user=(sudo -u "$SUDO_USER")
fi
echo "setup: installing the npm packages"
"${as_user[@]}" npm ci --no-audit --no-fund --loglevel=error
"${as_user[@]}" mkdir -p scripts/vendor
"${as_user[@]}" cp node_modules/uplot/dist/uPlot.esm.js node_modules/uplot/dist/uPlot.min.css scripts/vendor/
