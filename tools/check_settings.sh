#!/usr/bin/env bash
# Fails when a setting of the README's settings table is missing from the
# package's settings file (packaging/tally.default, installed as
# /etc/default/tally), where each appears commented out with its default as
# "#TALLY_NAME=value", or when that file names a setting the README lacks.
#
#   tools/check_settings.sh [SOURCE_DIR]    (default: the repository holding this script)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
readme=$(grep -oE '^\| `TALLY_[A-Z0-9_]+`' "$root/README.md" | grep -oE 'TALLY_[A-Z0-9_]+' | sort -u)
listed=$(grep -oE '^#TALLY_[A-Z0-9_]+=' "$root/packaging/tally.default" | grep -oE 'TALLY_[A-Z0-9_]+' | sort -u)
if [ -z "$readme" ]; then
  echo "settings: no setting found in the README's table" >&2
  exit 1
fi
status=0
for name in $(comm -23 <(echo "$readme") <(echo "$listed")); do
  echo "settings: $name is in the README but not in packaging/tally.default" >&2
  status=1
done
for name in $(comm -13 <(echo "$readme") <(echo "$listed")); do
  echo "settings: $name is in packaging/tally.default but not in the README's table" >&2
  status=1
done
exit $status
