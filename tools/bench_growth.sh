# The growth table of tools/bench.sh --growth: what the history's length
# costs the page. Sourced by tools/bench.sh, whose helpers and settings
# (root, admin, seconds, start_tally, open_session, run_wrk, ...) it uses.
#
# For each size, a database made by tally-admin init (the newest schema)
# holds 6 users, 100 activities and that many completions spread evenly
# over five years back from now, so that a week holds about 1/260 of them;
# the signed-in user "bench" takes over the rows of one of the six. Then, with the service in release mode:
# - the page's first load (the calls tally.js makes once signed in) and a
#   "Done" with the refresh that follows it (GET /getBalance in both, as the
#   page asks for it on every file that has the rewards' tables), one request at a time, each
#   round's server time being the sum of its requests' latencies in the
#   service's own log; the median of the rounds;
# - the leaderboard of this week and of all time, the history's first page
#   and GET /getTasks (100 activities) under wrk at 64 connections.

IFS=, read -r -a growth_sizes <<<"${growth_sizes_option:-10000,100000,1000000}"
growth_rounds=21
growth_conns=64

# fill_growth DIR ROWS: the database of one size.
fill_growth() {
  local db=$1/database/data.db
  mkdir -p "$1/database"
  cp -r html scripts "$1/"
  "$admin" --database "$db" init >/dev/null
  sqlite3 "$db" "
    INSERT INTO users (name, password, uid, role)
      VALUES ('ann', 'pw', 1, 'admin'), ('bo', 'pw', 2, 'member'), ('cy', 'pw', 3, 'member'),
             ('di', 'pw', 4, 'member'), ('ed', 'pw', 5, 'member'), ('flo', 'pw', 6, 'member');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
      INSERT INTO activities (id, name, points) SELECT i, 'Activity number ' || i, 1 + i % 10 FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
      INSERT INTO history (uid, taskid, time, pointsGained)
      SELECT 1 + i % 6, 1 + i % 100,
             strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i * (157680000 / $2)) || ' seconds'), 1 + i % 10
      FROM n;" >/dev/null
}

# The start of "this week" for the measures: seven days back from now, a
# week at its fullest (the page's own week starts on Monday, which on a
# Monday would hold almost nothing).
week_start() { date -u -d '-7 days' +%FT%T.000Z; }

# Milliseconds per request of the tagged rounds in the service's log, as
# lines "ROUND PATH MS": every request of a round carries r=ROUND in its
# query, which the routes ignore.
tagged_latencies() {
  awk -F'|' '/[?&]r=/ {
      d = $3; gsub(/ /, "", d)
      v = d; u = d; sub(/[^0-9.]+$/, "", v); sub(/^[0-9.]+/, "", u)
      f = (u == "ns") ? 0.000001 : (u == "µs" || u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : -1
      if (f < 0) next
      t = $5; sub(/^[^"]*"/, "", t); sub(/".*$/, "", t)
      r = t; sub(/.*[?&]r=/, "", r); sub(/&.*/, "", r)
      p = t; sub(/\?.*/, "", p)
      printf "%s %s %.4f\n", r, p, v * f }' "$1"
}

# median: of the numbers on standard input.
median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print ""; else printf "%.2f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# round_median FILE PREFIX: the median over rounds PREFIX-* of each round's sum.
round_median() {
  awk -v p="$2-" 'index($1, p) == 1 { s[$1] += $3 } END { for (r in s) print s[r] }' "$1" | median
}
# route_median FILE PREFIX PATH: the median of PATH's requests in rounds PREFIX-*.
route_median() {
  awk -v p="$2-" -v path="$3" 'index($1, p) == 1 && $2 == path { print $3 }' "$1" | median
}

# The CPU counters of /proc/stat: "total steal", summed over the cores.
cpu_counters() { awk '$1 == "cpu" { t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9; exit }' /proc/stat; }
# steal_share BEFORE AFTER: the share of CPU time the hypervisor took between
# two cpu_counters readings, in percent. On a shared virtual machine it
# moves every latency, whatever the size.
steal_share() {
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ");
    if (y[1] > x[1]) printf "%.0f", 100 * (y[2] - x[2]) / (y[1] - x[1]); else print "–" }'
}

growth_table() {
  local s
  for s in "${growth_sizes[@]}"; do [[ $s =~ ^[1-9][0-9]*$ ]] || die "--sizes takes row counts, as 10000,1000000"; done
  local week; week=$(week_start)
  local base=http://127.0.0.1
  declare -A cell
  local size
  for size in "${growth_sizes[@]}"; do
    local name=growth$size dir=$root/growth$size
    say "growth: $(fmt_num "$size") rows: filling"
    local t0; t0=$(date +%s.%N)
    fill_growth "$dir" "$size"
    cell[fill,$size]=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    # The fill leaves the whole file to be written back (190 MB at 1,000,000
    # rows): measured while the kernel does that, every route of the larger
    # sizes looked slower, GET /getTasks included.
    sync
    start_tally "$name"
    open_session "$name"
    [ -n "$cookie_header" ] || die "no session for the growth table"
    local me; me=$(sqlite3 "$dir/database/data.db" "SELECT uid FROM users WHERE name = 'bench'")
    # The signed-in person owns a sixth of the history, as anyone using the
    # page does (ann's rows become bench's), so that what reads one person's
    # rows (the balance) reads as many as it would for them.
    sqlite3 "$dir/database/data.db" "UPDATE history SET uid = $me WHERE uid = 1" >/dev/null
    sync
    local url=$base:$tally_port
    local -a auth=(-H "$cookie_header")
    local most=100  # what a chart 600 pixels wide asks for

    say "growth: $(fmt_num "$size") rows: the page's requests, $growth_rounds rounds"
    local r
    for r in $(seq "$growth_rounds"); do
      # The first load: who is signed in, the lists, the history's first
      # page, the scores of this week (the default period), the chart and
      # the points to spend.
      curl -s "${auth[@]}" \
        "$url/getSession?r=load-$r" "$url/getTasks?r=load-$r" "$url/getUsers?r=load-$r" \
        "$url/getHistory?limit=50&r=load-$r" "$url/getLeaderboard?from=$week&r=load-$r" \
        "$url/getLeaderboard?uid=$me&r=load-$r" "$url/getSeries?from=$week&most=$most&r=load-$r" \
        "$url/getBalance?r=load-$r" >/dev/null
      # A "Done", then what the page asks again after it.
      curl -s -o /dev/null "${auth[@]}" -H 'Content-Type: application/json' \
        -d "{\"uid\": $me, \"tid\": 1, \"time\": \"$(date -u +%FT%T.%3NZ)\", \"pointsGained\": 2}" \
        "$url/completeTask?r=done-$r"
      curl -s "${auth[@]}" \
        "$url/getHistory?limit=50&r=done-$r" "$url/getLeaderboard?from=$week&r=done-$r" \
        "$url/getLeaderboard?uid=$me&r=done-$r" "$url/getSeries?from=$week&most=$most&r=done-$r" \
        "$url/getBalance?r=done-$r" >/dev/null
      # The period switch's other end: the chart of all time.
      curl -s -o /dev/null "${auth[@]}" "$url/getSeries?most=$most&r=all-$r"
    done
    sleep 0.5  # the log's last lines
    tagged_latencies "$dir/tally.out" >"$root/latencies-$size"
    cell[load,$size]=$(round_median "$root/latencies-$size" load)
    cell[done,$size]=$(round_median "$root/latencies-$size" done)
    local route
    for route in /getSession /getTasks /getUsers /getHistory /getLeaderboard /getSeries /getBalance; do
      cell[load$route,$size]=$(route_median "$root/latencies-$size" load "$route")
    done
    cell[post,$size]=$(route_median "$root/latencies-$size" done /completeTask)
    cell[doneBalance,$size]=$(route_median "$root/latencies-$size" done /getBalance)
    cell[seriesAll,$size]=$(round_median "$root/latencies-$size" all)

    say "growth: $(fmt_num "$size") rows: wrk at $growth_conns connections"
    local before; before=$(cpu_counters)
    run_wrk "$growth_conns" "$url/getLeaderboard?from=$week" "" "$cookie_header"
    cell[weekP99,$size]=$(wrk_ms 99%) cell[weekRps,$size]=$(wrk_rps) cell[weekErr,$size]=$(wrk_errors)
    run_wrk "$growth_conns" "$url/getLeaderboard" "" "$cookie_header"
    cell[allP99,$size]=$(wrk_ms 99%) cell[allRps,$size]=$(wrk_rps) cell[allErr,$size]=$(wrk_errors)
    run_wrk "$growth_conns" "$url/getHistory?limit=50"
    cell[pageRps,$size]=$(wrk_rps) cell[pageP99,$size]=$(wrk_ms 99%) cell[pageErr,$size]=$(wrk_errors)
    run_wrk "$growth_conns" "$url/getTasks"
    cell[tasksRps,$size]=$(wrk_rps) cell[tasksErr,$size]=$(wrk_errors)
    cell[steal,$size]=$(steal_share "$before" "$(cpu_counters)")
    cell[errors,$size]=$(( cell[weekErr,$size] + cell[allErr,$size] + cell[pageErr,$size] + cell[tasksErr,$size] ))
    cell[pageRatio,$size]=$(awk -v a="${cell[pageRps,$size]}" -v b="${cell[tasksRps,$size]}" \
      'BEGIN { if (b > 0) printf "%.2f", a / b }')
    stop_tally
    rm -rf "$dir/database"  # a million rows take room
  done

  local small=${growth_sizes[0]} large=${growth_sizes[-1]}
  # growth_row LABEL KEY TARGET: one line of the table, with the ratio of the largest to the smallest.
  growth_row() {
    local line="| $1 |" s
    for s in "${growth_sizes[@]}"; do line+=" ${cell[$2,$s]:-–} |"; done
    line+=" $(awk -v a="${cell[$2,$large]:-}" -v b="${cell[$2,$small]:-}" \
      'BEGIN { if (a != "" && b > 0) printf "%.2f", a / b; else print "–" }') | $3 |"
    echo "$line"
  }
  local date host cpu report
  date=$(date +%F)
  host=$(hostname -s 2>/dev/null || hostname)
  cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
  report=$(
    echo "# Tally history growth, $date on $host"
    echo
    echo "- Machine: $(nproc) cores ($cpu), load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
    echo "- Tally $(git -C "$repo" describe --always --dirty 2>/dev/null || echo "?") in release mode, log to a file; 6 users, 100 activities, the rows spread evenly over five years back from now; "this week" is the seven days from $week, about $(for s in "${growth_sizes[@]}"; do printf '%s ' "$(fmt_num $(( s / 260 )))"; done)rows at the sizes measured"
    echo "- Server times: the sum of the request latencies the service logs for each round, one request at a time over keep-alive, median of $growth_rounds rounds, in ms. The first load: GET /getSession, /getTasks, /getUsers, /getHistory?limit=50, /getLeaderboard?from=<week>, /getLeaderboard?uid=<me>, /getSeries?from=<week>&most=$most, /getBalance. Done: POST /completeTask, then /getHistory?limit=50, both leaderboards, the series and the balance again."
    echo "- wrk: $threads threads, $growth_conns connections, ${seconds} s per run, with the session cookie"
    echo
    echo "| Measure | $(for s in "${growth_sizes[@]}"; do printf '%s rows | ' "$(fmt_num "$s")"; done)$(fmt_num "$large") / $(fmt_num "$small") | Target |"
    echo "|---|$(for _ in "${growth_sizes[@]}"; do printf -- '---:|'; done)---:|---|"
    growth_row "Page's first load, server ms" load "≤ 1.5× of 10k, < 10 ms"
    growth_row "Done and its refresh, server ms" done "≤ 1.5× of 10k, < 10 ms"
    growth_row "… of which POST /completeTask, ms" post ""
    for route in /getSession /getTasks /getUsers /getHistory /getLeaderboard /getSeries /getBalance; do
      growth_row "… first load: GET $route, ms (median per request)" "load$route" ""
    done
    growth_row "… after Done: GET /getBalance, ms (median per request)" doneBalance ""
    growth_row "GET /getSeries of all time (most=$most), ms" seriesAll "whole days, not rows"
    growth_row "GET /getLeaderboard?from=<week>: p99 ms" weekP99 "< 5 ms"
    growth_row "… req/s" weekRps ""
    growth_row "GET /getLeaderboard (all time): p99 ms" allP99 "< 5 ms"
    growth_row "… req/s" allRps ""
    growth_row "GET /getHistory?limit=50: req/s" pageRps ""
    growth_row "GET /getTasks, 100 rows: req/s" tasksRps ""
    growth_row "limit=50 / getTasks-100" pageRatio "≥ 0.5"
    growth_row "wrk errors and non-2xx replies, all four runs" errors "0"
    growth_row "CPU time taken by the hypervisor during the wrk runs, %" steal ""
    growth_row "Fill of the database, s" fill ""
  )
  echo "$report"
  mkdir -p bench/results
  echo "$report" >"bench/results/$date-$host-growth.md"
  say "written to bench/results/$date-$host-growth.md"
}
