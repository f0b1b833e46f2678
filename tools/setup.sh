#!/usr/bin/env bash
# Installs what Tally needs on Debian 12, and only what is missing, then the
# npm packages of package-lock.json. Safe to run again.
#   setup.sh          what building and running need (tools/run.sh)
#   setup.sh --tests  that and what the tests need too (tools/test.sh asks
#                     for it first)
# The Debian packages need root: run as a user, it asks sudo for the install
# alone, and only when something is missing.
set -euo pipefail

tests=false
case "${1:-}" in
  "") ;;
  --tests) tests=true ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libsqlite3-dev libkainjow-mustache-dev libfmt-dev libsodium-dev libicu-dev
  # The household's time zone: libdate-tz reads the system's zone files,
  # which a fresh Debian root may lack but for UTC.
  libhowardhinnant-date-dev tzdata
)
if $tests; then
  packages+=(
    sqlite3  # the browser tests and the growth benchmark fill their large databases with it
    libgtest-dev googletest
    clang libclang-rt-14-dev llvm  # the thread-safety build and the fuzz targets (tools/fuzz.sh)
    clang-format  # the format check (tools/check_format.sh)
    wrk nginx curl  # the load test and the benchmark (tools/bench.sh)
    python3 python3-jsonschema  # the check of the API document against the service (tests/api_doc/)
    python3-prometheus-client  # the metrics test parses the exposition with it
    chromium fonts-dejavu-core  # the browser tests
    # The package and its test (tools/package_test.sh); CPack's Debian
    # generator reads the binaries' dependencies with file.
    dpkg-dev file debootstrap strace systemd
  )
fi
# The chart library the page loads, and the browser tests, come from npm. A
# Node.js that did not come from Debian is kept as it is.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo --preserve-env=CI)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: every package is installed"
fi

# The npm packages of package-lock.json, installed as whoever ran this script
# (the user behind sudo, when it was run with sudo), so that node_modules/ is
# theirs: the chart library alone to run, the browser tests' packages too for
# the tests. Nothing is installed when node_modules/ holds them already at
# their locked versions, as npm's own record of its last install there
# (node_modules/.package-lock.json) says.
cd "$(dirname "$0")/.."
as_user=()
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  as_user=(sudo -u "$SUDO_USER")
fi
installed() {  # installed all|runtime
  node -e '
    const fs = require("fs");
    const packages = (file) => JSON.parse(fs.readFileSync(file, "utf8")).packages ?? {};
    let have;
    try { have = packages("node_modules/.package-lock.json"); } catch { process.exit(1); }
    for (const [path, wanted] of Object.entries(packages("package-lock.json"))) {
      if (path === "" || (wanted.dev && process.argv[1] !== "all")) continue;
      if (have[path]?.version !== wanted.version) process.exit(1);
    }' "$1"
}
if installed "$($tests && echo all || echo runtime)"; then
  echo "setup: the npm packages are installed"
elif $tests || [ -d node_modules/playwright-core ]; then
  echo "setup: installing the npm packages"
  "${as_user[@]}" npm ci --no-audit --no-fund --loglevel=error
else
  echo "setup: installing the npm packages the page needs"
  "${as_user[@]}" npm ci --omit=dev --no-audit --no-fund --loglevel=error
fi
# The chart library where the page loads it (scripts/vendor/, never committed).
"${as_user[@]}" mkdir -p scripts/vendor
"${as_user[@]}" cp node_modules/uplot/dist/uPlot.esm.js node_modules/uplot/dist/uPlot.min.css scripts/vendor/
