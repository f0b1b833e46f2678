#!/usr/bin/env bash
# Measures Tally side by side with the two limits it cannot beat on this
# machine: nginx serving byte-identical copies of its replies (the HTTP limit)
# and tally-dblimit running its SQL straight on SQLite with the same
# connection settings (the database limit). Prints one Markdown table and
# writes it to bench/results/<date>-<host>.md and bench/results/latest.md.
# Its options are in usage() below.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

usage() {
  cat >&2 <<'EOF'
usage: tools/bench.sh [--quick] [--seconds N] [--build DIR] [--keep] [--growth [--sizes N,N,...]]

Without --growth: GET /getTasks (10 and 100 activities), GET /getActivities
with a session cookie (the same files) and GET /getHistory against nginx
serving the same bytes, POST /completeTask and POST /redeemReward against
tally-dblimit, a 90/10 mix, idle memory and start-up.
--quick runs each load for 3 s instead of 10; --build uses (and builds)
another build directory than build/release; --keep leaves the working
directories in /tmp for a look afterwards. Needs wrk, nginx and curl.
--growth measures only how the history's length costs instead: the page's
requests, the leaderboards and the history's first page on databases of
10,000, 100,000 and 1,000,000 rows, or the sizes --sizes lists (needs
sqlite3 too, not nginx), and writes bench/results/<date>-<host>-growth.md.
EOF
}

seconds=10
build=build/release
keep=0
growth=0
growth_sizes_option=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) seconds=3 ;;
    --seconds) seconds=$2; shift ;;
    --build) build=$2; shift ;;
    --keep) keep=1 ;;
    --growth) growth=1 ;;
    --sizes) growth_sizes_option=${2:?--sizes needs a list}; shift ;;
    *) usage; exit 2 ;;
  esac
  shift
done

threads=4              # wrk's threads; every scenario uses the same
connections=(64 256)
history_rows=10000
cores=$(nproc)

die() { echo "bench: $*" >&2; exit 1; }
say() { echo "bench: $*" >&2; }

nginx_bin=$(command -v nginx || true)
[ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
command -v wrk >/dev/null || die "wrk is missing (Debian package wrk)"
command -v curl >/dev/null || die "curl is missing (Debian package curl)"
if [ "$growth" = 1 ]; then
  command -v sqlite3 >/dev/null || die "sqlite3 is missing (Debian package sqlite3)"
else
  [ -n "$nginx_bin" ] || die "nginx is missing (Debian package nginx)"
fi

say "building $build (release, with the benchmark programs)"
./tools/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF -DTALLY_BENCH=ON >&2
tally=$repo/$build/src/tally
admin=$repo/$build/src/admin/tally-admin
dblimit=$repo/$build/bench/tally-dblimit
probe=$repo/$build/bench/tally-probe
case $build in /*) tally=$build/src/tally admin=$build/src/admin/tally-admin
                    dblimit=$build/bench/tally-dblimit probe=$build/bench/tally-probe ;; esac

root=$(mktemp -d /tmp/tally-bench.XXXXXX)
tally_pid=""
nginx_pid=""
stop_tally() {
  if [ -n "$tally_pid" ]; then
    kill "$tally_pid" 2>/dev/null || true
    wait "$tally_pid" 2>/dev/null || true
    tally_pid=""
  fi
}
cleanup() {
  stop_tally
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  if [ "$keep" = 0 ]; then rm -rf "$root"; else say "working directories kept in $root"; fi
}
trap cleanup EXIT

# A loopback port that nothing answers on, below the range the kernel gives
# to outgoing connections (wrk opens thousands).
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  die "no free port"
}

# make_workdir NAME ACTIVITIES JOURNAL: html/, scripts/ and a database with
# ACTIVITIES activities and $history_rows completions, in the journal mode
# JOURNAL (wal or delete, SQLite's rollback journal).
make_workdir() {
  local dir=$root/$1
  mkdir -p "$dir/database"
  cp -r html scripts "$dir/"
  "$admin" --database "$dir/database/data.db" init >/dev/null
  "$dblimit" fill "$dir/database/data.db" "$2" "$history_rows" "$3"
}

# start_tally NAME: the service in release mode in that working directory,
# its log in tally.out there; sets tally_pid and tally_port. Every client of
# the benchmark is one address, and the idle probe keeps 1,000 connections
# open, beyond the default cap for one client.
start_tally() {
  local dir=$root/$1
  tally_port=$(free_port)
  (cd "$dir" && TALLY_MODE=release TALLY_ADDR=127.0.0.1:$tally_port TALLY_MAX_CONNECTIONS_PER_CLIENT=2000 \
    exec "$tally" >tally.out 2>tally.err) &
  tally_pid=$!
  for _ in $(seq 500); do
    if curl -s -o /dev/null "http://127.0.0.1:$tally_port/getTasks"; then return; fi
    sleep 0.01
  done
  die "tally did not answer in $dir (see $dir/tally.err)"
}

# Logs in as the admin user "bench" when the service has users with sessions,
# adding it to the working directory's database the first time; sets
# cookie_header (empty when there are none).
cookie_header=""
open_session() {
  local dir=$root/$1 password
  cookie_header=""
  if ! "$admin" --help 2>&1 | grep -q "user add"; then return; fi
  if [ ! -s "$dir/bench-password" ]; then
    echo "bench-password-$RANDOM$RANDOM" >"$dir/bench-password"
    "$admin" --database "$dir/database/data.db" user add bench --role admin <"$dir/bench-password" \
      >"$dir/bench-user" || die "tally-admin user add failed"
  fi
  # The completions are the admin's own, as a person's Done is (a uid that
  # belongs to nobody is refused): the scripts read it from TALLY_BENCH_UID.
  TALLY_BENCH_UID=$(sed -n 's/.* with uid \([0-9]*\).*/\1/p' "$dir/bench-user")
  [ -n "$TALLY_BENCH_UID" ] || die "no uid in what tally-admin user add said"
  export TALLY_BENCH_UID
  password=$(cat "$dir/bench-password")
  local cookie
  cookie=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"name\": \"bench\", \"password\": \"$password\"}" "http://127.0.0.1:$tally_port/login" |
    tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: *\(tally_session=[^;]*\).*/\1/p' | head -1)
  [ -n "$cookie" ] || die "POST /login gave no session cookie"
  cookie_header="Cookie: $cookie"
}

reset_peak() { echo 5 >"/proc/$tally_pid/clear_refs" 2>/dev/null || true; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# run_wrk CONNECTIONS URL [SCRIPT] [HEADER]: wrk's report in $root/wrk.out.
run_wrk() {
  local args=(-t"$(( $1 < threads ? $1 : threads ))" -c"$1" -d"${seconds}s" --latency)
  [ -n "${3:-}" ] && args+=(-s "$repo/bench/$3")
  [ -n "${4:-}" ] && args+=(-H "$4")
  wrk "${args[@]}" "$2" >"$root/wrk.out" 2>&1 || { cat "$root/wrk.out" >&2; die "wrk failed on $2"; }
}

# Figures from the last wrk report.
wrk_rps() { awk '/^Requests\/sec:/ { print $2 }' "$root/wrk.out"; }
wrk_key() { awk -v k="$1" '$1 == k { print $2 }' "$root/wrk.out"; }
# A latency percentile (50%, 99%) in milliseconds.
wrk_ms() {
  awk -v p="$1" '$1 == p {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
    f = (u == "us") ? 0.001 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1
    printf "%.2f", v * f }' "$root/wrk.out"
}
wrk_errors() {
  awk '/Non-2xx or 3xx/ { n += $NF } /Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }' \
    "$root/wrk.out"
}

rows=()
# add_row SCENARIO CONNS TALLY REFNAME REF P50 P99 RSS_KB NOTES
add_row() {
  local ratio="–"
  if [ -n "$3" ] && [ -n "$5" ]; then ratio=$(awk -v a="$3" -v b="$5" 'BEGIN { if (b > 0) printf "%.2f", a / b }'); fi
  local rss="–"
  [ -n "$8" ] && rss=$(awk -v k="$8" 'BEGIN { printf "%.1f MB", k / 1024 }')
  rows+=("| $1 | $2 | $(fmt_num "$3") | $4 | $(fmt_num "$5") | $ratio | ${6:-–} | ${7:-–} | $rss | $9 |")
  say "$1, $2 connections: tally $(fmt_num "$3"), $4 $(fmt_num "$5"), ratio $ratio, p50 ${6:-–} ms, p99 ${7:-–} ms"
}
# 1234567.8 as 1,234,568.
fmt_num() {
  if [ -z "$1" ]; then echo "–"; return; fi
  awk -v x="$1" 'BEGIN {
    s = sprintf("%.0f", x); n = length(s)
    for (i = 1; i <= n; i++) { out = out substr(s, i, 1); if (i < n && (n - i) % 3 == 0) out = out "," }
    print out }'
}

if [ "$growth" = 1 ]; then
  # shellcheck source=tools/bench_growth.sh
  . "$repo/tools/bench_growth.sh"
  growth_table
  exit 0
fi

# --- working directories --------------------------------------------------
say "making databases in $root"
make_workdir wal10 10 wal
make_workdir wal100 100 wal
make_workdir delete10 10 delete

# --- the HTTP limit -------------------------------------------------------
# nginx serves, as static files, the very bytes Tally answered, with Tally's
# content type, from as many workers as Tally has I/O threads.
mkdir -p "$root/nginx/static"
# fetch_body PATH FILE [HEADER]
fetch_body() { curl -s ${3:+-H "$3"} -o "$root/nginx/static/$2" "http://127.0.0.1:$tally_port$1"; }
# The page asks for /getActivities on every load, with its session cookie;
# the sessions live in the file, so each cookie holds across restarts.
start_tally wal10
open_session wal10
session10=$cookie_header
fetch_body /getTasks tasks10.json
fetch_body /getHistory history.json
fetch_body /getActivities activities10.json "$session10"
content_type=$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$tally_port/getTasks")
stop_tally
start_tally wal100
open_session wal100
session100=$cookie_header
fetch_body /getTasks tasks100.json
fetch_body /getActivities activities100.json "$session100"
stop_tally
for f in activities10 activities100; do
  grep -q '"activities"' "$root/nginx/static/$f.json" || die "GET /getActivities did not answer the list ($f)"
done

nginx_port=$(free_port)
chmod 755 "$root" "$root/nginx" "$root/nginx/static"
chmod 644 "$root/nginx/static/"*
cat >"$root/nginx/nginx.conf" <<EOF
worker_processes $cores;
pid $root/nginx/nginx.pid;
error_log $root/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  etag off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 60s;
  keepalive_requests 100000000;
  open_file_cache max=16 inactive=600s;
  client_body_temp_path $root/nginx/body;
  proxy_temp_path $root/nginx/proxy;
  fastcgi_temp_path $root/nginx/fastcgi;
  uwsgi_temp_path $root/nginx/uwsgi;
  scgi_temp_path $root/nginx/scgi;
  types { }
  default_type "$content_type";
  server {
    listen 127.0.0.1:$nginx_port;
    root $root/nginx/static;
    location = /getTasks { try_files /tasks10.json =404; }
    location = /getTasks100 { try_files /tasks100.json =404; }
    location = /getHistory { try_files /history.json =404; }
    location = /getActivities { try_files /activities10.json =404; }
    location = /getActivities100 { try_files /activities100.json =404; }
  }
}
EOF
"$nginx_bin" -p "$root/nginx" -c "$root/nginx/nginx.conf" -g 'daemon on;' -e "$root/nginx/error.log"
for _ in $(seq 100); do [ -s "$root/nginx/nginx.pid" ] && break; sleep 0.02; done
nginx_pid=$(cat "$root/nginx/nginx.pid")
cmp -s <(curl -s "http://127.0.0.1:$nginx_port/getTasks") "$root/nginx/static/tasks10.json" ||
  die "nginx does not serve the reply bytes"

# --- reads ----------------------------------------------------------------
# read_scenario NAME WORKDIR TALLY_PATH NGINX_PATH [HEADER]: Tally, then nginx,
# on the same URL shape, each request with HEADER (a session cookie) if given.
read_scenario() {
  start_tally "$2"
  for c in "${connections[@]}"; do
    run_wrk "$c" "http://127.0.0.1:$nginx_port$4" "" "${5:-}"
    local ref; ref=$(wrk_rps)
    reset_peak
    run_wrk "$c" "http://127.0.0.1:$tally_port$3" "" "${5:-}"
    add_row "$1" "$c" "$(wrk_rps)" nginx "$ref" "$(wrk_ms 50%)" "$(wrk_ms 99%)" "$(status_kb "$tally_pid" VmHWM)" \
      "errors $(wrk_errors)"
  done
  stop_tally
}

say "reads: GET /getTasks, Tally and nginx"
read_scenario "GET /getTasks, 10 rows" wal10 /getTasks /getTasks
read_scenario "GET /getTasks, 100 rows" wal100 /getTasks /getTasks100

say "reads: GET /getActivities with a session, Tally and nginx"
read_scenario "GET /getActivities, 10 rows, session" wal10 /getActivities /getActivities "$session10"
read_scenario "GET /getActivities, 100 rows, session" wal100 /getActivities /getActivities100 "$session100"

# /getHistory against both limits: the same bytes from nginx, and the same
# rows from SQLite. At 4 connections too: the service makes at most
# TALLY_HISTORY_STREAMS (4) whole replies at once and queues the rest, so
# that is where its rows per second meet SQLite's at the same concurrency.
say "reads: GET /getHistory, Tally, nginx and SQLite"
start_tally wal10
history_bytes=$(stat -c %s "$root/nginx/static/history.json")
for c in 4 "${connections[@]}"; do
  "$dblimit" select "$root/wal10/database/data.db" "SELECT * FROM history" "$c" "$seconds" >"$root/db.out"
  db_rows=$(sed -n 's/.*rows_per_s=\([0-9.]*\).*/\1/p' "$root/db.out")
  run_wrk "$c" "http://127.0.0.1:$nginx_port/getHistory"
  ref=$(wrk_rps)
  reset_peak
  run_wrk "$c" "http://127.0.0.1:$tally_port/getHistory"
  rps=$(wrk_rps)
  p50=$(wrk_ms 50%) p99=$(wrk_ms 99%) peak=$(status_kb "$tally_pid" VmHWM)
  add_row "GET /getHistory, 10,000 rows: rows/s" "$c" "$(awk -v r="$rps" -v n="$history_rows" 'BEGIN { print r * n }')" \
    "SQLite" "$db_rows" "$p50" "$p99" "$peak" "$(fmt_num "$history_bytes") bytes a reply; errors $(wrk_errors)"
  add_row "GET /getHistory, 10,000 rows: req/s" "$c" "$rps" nginx "$ref" "$p50" "$p99" "$peak" ""
done
stop_tally

# --- writes ---------------------------------------------------------------
# write_scenario NAME WORKDIR JOURNAL: POST /completeTask against tally-dblimit's
# autocommit inserts at the same concurrency on a file made the same way.
write_scenario() {
  start_tally "$2"
  open_session "$2"
  for c in "${connections[@]}"; do
    make_workdir "limit-$2-$c" 10 "$3"
    "$dblimit" insert "$root/limit-$2-$c/database/data.db" "$c" "$seconds" >"$root/db.out"
    local ref db_errors
    ref=$(sed -n 's/.*ops_per_s=\([0-9.]*\).*/\1/p' "$root/db.out")
    db_errors=$(sed -n 's/.*errors=\([0-9]*\).*/\1/p' "$root/db.out")
    reset_peak
    run_wrk "$c" "http://127.0.0.1:$tally_port/completeTask" post.lua "$cookie_header"
    add_row "$1" "$c" "$(wrk_rps)" "SQLite" "$ref" "$(wrk_ms 50%)" "$(wrk_ms 99%)" "$(status_kb "$tally_pid" VmHWM)" \
      "not 200: $(wrk_key NOT200); SQLite failures: $db_errors"
  done
  stop_tally
}

say "writes: POST /completeTask, Tally and tally-dblimit"
write_scenario "POST /completeTask, rollback journal" delete10 delete
write_scenario "POST /completeTask, WAL" wal10 wal

# --- redemptions ----------------------------------------------------------
# POST /redeemReward of a free reward without stock or limit, so that every
# one passes all its checks and is stored: in one write transaction the
# reward, the balance (the user's share of the history, counted per amount,
# and their spending), the redemption, its stock and its audit line. Against
# tally-dblimit running that transaction at the same concurrency.
redeem_scenario() {
  start_tally "$2"
  open_session "$2"
  curl -s -o /dev/null -H 'Content-Type: application/json' -H "$cookie_header" \
    -d '{"name": "Bench", "cost": 0}' "http://127.0.0.1:$tally_port/addReward"
  for c in "${connections[@]}"; do
    make_workdir "redeem-$2-$c" 10 "$3"
    "$dblimit" redeem "$root/redeem-$2-$c/database/data.db" "$c" "$seconds" >"$root/db.out"
    local ref db_errors
    ref=$(sed -n 's/.*ops_per_s=\([0-9.]*\).*/\1/p' "$root/db.out")
    db_errors=$(sed -n 's/.*errors=\([0-9]*\).*/\1/p' "$root/db.out")
    reset_peak
    run_wrk "$c" "http://127.0.0.1:$tally_port/redeemReward" redeem.lua "$cookie_header"
    add_row "$1" "$c" "$(wrk_rps)" "SQLite" "$ref" "$(wrk_ms 50%)" "$(wrk_ms 99%)" "$(status_kb "$tally_pid" VmHWM)" \
      "not 200: $(wrk_key NOT200); SQLite failures: $db_errors"
  done
  stop_tally
}

say "redemptions: POST /redeemReward, Tally and tally-dblimit"
make_workdir redeem10 10 wal
redeem_scenario "POST /redeemReward, WAL" redeem10 wal

# --- 90% reads, 10% writes on a rollback-journal file -----------------------
say "mix: 90% GET /getTasks, 10% POST /completeTask, rollback journal"
make_workdir mix10 10 delete
start_tally mix10
open_session mix10
for c in "${connections[@]}"; do
  run_wrk "$c" "http://127.0.0.1:$tally_port/getTasks"
  ref=$(wrk_rps)
  reset_peak
  run_wrk "$c" "http://127.0.0.1:$tally_port/" mix.lua "$cookie_header"
  add_row "90/10 mix, rollback journal: reads/s" "$c" "$(wrk_key READS_PER_S)" "read-only" "$ref" "$(wrk_ms 50%)" \
    "$(wrk_ms 99%)" "$(status_kb "$tally_pid" VmHWM)" \
    "writes $(fmt_num "$(wrk_key WRITES_PER_S)")/s; not 200: $(wrk_key NOT200)"
done
stop_tally

# --- memory and start-up ---------------------------------------------------
say "memory: idle, and 1,000 idle keep-alive connections"
start_tally wal10
sleep 0.5
idle_kb=$(status_kb "$tally_pid" VmRSS)
"$probe" idle "$tally_port" 1000 "$tally_pid" >"$root/idle.out"
per_conn=$(sed -n 's/.*per_connection_bytes=\([0-9.-]*\).*/\1/p' "$root/idle.out")
with_conns=$(sed -n 's/.*rss_after_kb=\([0-9]*\).*/\1/p' "$root/idle.out")
stop_tally

say "start-up to the first answered request"
startup_port=$(free_port)
"$probe" startup "$tally" "$root/wal10" "$startup_port" 11 >"$root/startup.out"
startup_ms=$(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' "$root/startup.out")
startup_range=$(sed -n 's/.*min_ms=\([0-9.]*\) max_ms=\([0-9.]*\).*/\1–\2/p' "$root/startup.out")

# --- the report ------------------------------------------------------------
date=$(date +%F)
host=$(hostname -s 2>/dev/null || hostname)
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
report=$(
  echo "# Tally benchmark, $date on $host"
  echo
  echo "- Machine: $cores cores ($cpu), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r), file system of /tmp: $(df -T /tmp | awk 'NR == 2 { print $2 }')"
  echo "- Tally $(git -C "$repo" describe --always --dirty 2>/dev/null || echo "?") in release mode, log to a file; $(wrk --version 2>&1 | head -1 | awk '{ print $1, $2 }'), $threads threads, ${seconds} s per run, keep-alive; nginx $("$nginx_bin" -v 2>&1 | sed 's/.*nginx\///'), $cores workers; SQLite $("$dblimit" version)"
  echo "- Reference: **nginx** serves byte-identical copies of Tally's replies as static files; **SQLite** is tally-dblimit running the same SQL on the same kind of file with the same connection settings (and SQLite configured as Tally configures it), one connection per thread, as many threads as wrk has connections; **read-only** is Tally's own GET /getTasks on the same file without writes."
  echo "- Session cookie on the POSTs: $([ -n "$cookie_header" ] && echo yes || echo "no (the service has no login sessions)")"
  echo
  echo "| Scenario | Conns | Tally | Reference | Reference value | Ratio | p50 ms | p99 ms | Tally peak RSS | Notes |"
  echo "|---|---:|---:|---|---:|---:|---:|---:|---:|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "| Measure | Value |"
  echo "|---|---:|"
  echo "| Idle RSS (started, one request answered) | $(awk -v k="$idle_kb" 'BEGIN { printf "%.1f MB", k / 1024 }') |"
  echo "| RSS with 1,000 idle keep-alive connections | $(awk -v k="$with_conns" 'BEGIN { printf "%.1f MB", k / 1024 }') |"
  echo "| RSS per idle keep-alive connection | $(awk -v b="$per_conn" 'BEGIN { printf "%.1f KB", b / 1024 }') |"
  echo "| Start-up to first answered GET /getTasks (median of 11) | $startup_ms ms (range $startup_range) |"
)
echo "$report"
mkdir -p bench/results
echo "$report" >"bench/results/$date-$host.md"
cp "bench/results/$date-$host.md" bench/results/latest.md
say "written to bench/results/$date-$host.md and bench/results/latest.md"
