#!/usr/bin/env bash
# The whole history of a large file, one reply at a time and eight at once:
# rows per second of one GET /getHistory against tally-dblimit stepping
# "SELECT * FROM history" on one connection (the raw loop), and the service's
# peak resident memory above idle while eight clients fetch it together.
#
# usage: bench/history_stream.sh [ROWS] [TALLY]   (defaults: 1000000 and
# build/release/src/tally; build/release must hold tally-admin and
# tally-dblimit: tools/bench.sh builds them). Prints one Markdown table.
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-1000000}
tally=$(realpath "${2:-build/release/src/tally}")
admin=build/release/src/admin/tally-admin
dblimit=build/release/bench/tally-dblimit
root=$(mktemp -d /tmp/tally-stream.XXXXXX)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$root"; }
trap cleanup EXIT

mkdir -p "$root/database"
cp -r html scripts "$root/"
"$admin" --database "$root/database/data.db" init >/dev/null
"$dblimit" fill "$root/database/data.db" 10 "$rows" wal
raw=$("$dblimit" select "$root/database/data.db" "SELECT * FROM history" 1 5 | sed -n 's/.*rows_per_s=\([0-9.]*\).*/\1/p')

port=$((20000 + RANDOM % 10000))
(cd "$root" && TALLY_MODE=release TALLY_ADDR=127.0.0.1:$port exec "$tally" >/dev/null 2>"$root/err") &
pid=$!
for _ in $(seq 500); do curl -s -o /dev/null "http://127.0.0.1:$port/getTasks" && break; sleep 0.01; done
kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }
idle=$(kb VmRSS)

# One reply, three times; the best.
best=0
for _ in 1 2 3; do
  s=$(curl -s -o /dev/null -w '%{time_total} %{size_download}' "http://127.0.0.1:$port/getHistory")
  r=$(awk -v t="${s% *}" -v n="$rows" 'BEGIN { printf "%.0f", n / t }')
  [ "$r" -gt "$best" ] && best=$r
  bytes=${s#* }
done

echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
start=$(date +%s.%N)
clients=()
for _ in $(seq 8); do curl -s -o /dev/null "http://127.0.0.1:$port/getHistory" & clients+=($!); done
peak=0
running() { for c in "${clients[@]}"; do kill -0 "$c" 2>/dev/null && return 0; done; return 1; }
while running; do
  now=$(kb VmRSS); [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.05
done
wait "${clients[@]}" || true
end=$(date +%s.%N)
hwm=$(kb VmHWM)
[ "$hwm" -gt "$peak" ] && peak=$hwm

echo "| Measure ($rows rows, $bytes bytes a reply) | Value |"
echo "|---|---:|"
echo "| Raw loop (tally-dblimit, one connection), rows/s | $(printf "%'.0f" "$raw") |"
echo "| One GET /getHistory, rows/s (best of 3) | $(printf "%'d" "$best") |"
echo "| Ratio to the raw loop | $(awk -v a="$best" -v b="$raw" 'BEGIN { printf "%.2f", a / b }') |"
echo "| Idle RSS | $(awk -v k="$idle" 'BEGIN { printf "%.1f MB", k / 1024 }') |"
echo "| Peak RSS, 8 whole replies at once | $(awk -v k="$peak" 'BEGIN { printf "%.1f MB", k / 1024 }') |"
echo "| Above idle | $(awk -v a="$peak" -v b="$idle" 'BEGIN { printf "%.1f MB", (a - b) / 1024 }') |"
echo "| 8 replies at once, wall time | $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f s", b - a }') |"
