// tally-dblimit: what SQLite itself does on this machine with Tally's own SQL,
// connection settings and concurrency, so that the service's figures can be
// read against the most the database allows.
//
//   tally-dblimit fill FILE ACTIVITIES HISTORY JOURNAL   rows for a benchmark (JOURNAL: wal or delete)
//   tally-dblimit select FILE SQL THREADS SECONDS        the query stepped to its end, over and over
//   tally-dblimit insert FILE THREADS SECONDS            one autocommit completion insert after another
//   tally-dblimit redeem FILE THREADS SECONDS            one redemption transaction after another, with the
//                                                        service's checks (reward 1, no stock, no limit, for
//                                                        uid 1)
//   tally-dblimit version                                the SQLite library's version
//
// select and insert print one line of key=value figures: ops_per_s,
// rows_per_s (select), errors, threads, seconds. Connections are opened with
// the service's settings exactly, and SQLite is configured as the service
// configures it.

#include "store/defaults.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using tally::store::kBusyTimeoutMs;

constexpr const char* kInsertCompletion =
    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)";
constexpr const char* kInsertActivity = "INSERT INTO activities (name, points) VALUES (?,?)";

struct ConnectionDeleter {
  void operator()(sqlite3* c) const noexcept { sqlite3_close_v2(c); }
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionDeleter>;

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// The service's connection settings exactly: read-write, create, multi-thread (no mutex per connection),
// the store's busy timeout, and nothing else.
ConnectionHandle open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  ConnectionHandle connection(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(path + ": " + sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return connection;
}

StatementHandle prepare(sqlite3* connection, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(connection, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  StatementHandle statement(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(connection));
  return statement;
}

void exec(sqlite3* connection, const std::string& sql) {
  if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(connection));
  }
}

void stepToDone(sqlite3* connection, sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(connection));
}

// A completion like the ones the benchmark posts, varied a little per row.
void bindCompletion(sqlite3_stmt* insert, std::int64_t n) {
  static constexpr std::string_view kTime = "2024-05-01T18:30:00Z";
  sqlite3_bind_int64(insert, 1, 1 + n % 7);
  sqlite3_bind_int64(insert, 2, 1 + n % 10);
  sqlite3_bind_text(insert, 3, kTime.data(), static_cast<int>(kTime.size()), SQLITE_STATIC);
  sqlite3_bind_int64(insert, 4, 1 + n % 10);
}

int fill(const std::string& path, long activities, long history, std::string_view journal) {
  if (journal != "wal" && journal != "delete") throw std::invalid_argument("JOURNAL is wal or delete");
  ConnectionHandle connection = open(path);
  exec(connection.get(), "PRAGMA journal_mode=" + std::string(journal));
  exec(connection.get(), "BEGIN");
  const StatementHandle activity = prepare(connection.get(), kInsertActivity);
  for (long i = 1; i <= activities; ++i) {
    const std::string name = "Activity number " + std::to_string(i);
    sqlite3_bind_text(activity.get(), 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(activity.get(), 2, 1 + i % 10);
    stepToDone(connection.get(), activity.get());
  }
  const StatementHandle completion = prepare(connection.get(), kInsertCompletion);
  for (long i = 0; i < history; ++i) {
    bindCompletion(completion.get(), i);
    stepToDone(connection.get(), completion.get());
  }
  exec(connection.get(), "COMMIT");
  return 0;
}

struct Tally {
  std::atomic<std::int64_t> ops{0};
  std::atomic<std::int64_t> rows{0};
  std::atomic<std::int64_t> errors{0};
};

// Runs `work` (given a connection; it does one operation and reports into the
// tally) on `threads` threads, each with its own connection, for `seconds`.
template <class Work>
void runFor(const std::string& path, int threads, double seconds, Tally& tally, Work work) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ConnectionHandle connection = open(path);
      auto state = work.start(connection.get(), t);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) work.once(connection.get(), state, tally);
    });
  }
  // Connections are opened before the clock starts, as the service keeps them open.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : pool) t.join();
}

struct SelectWork {
  std::string sql;

  StatementHandle start(sqlite3* connection, int) const { return prepare(connection, sql); }

  // Every column of every row is read the way the service reads it.
  void once(sqlite3*, StatementHandle& statement, Tally& tally) const {
    sqlite3_stmt* s = statement.get();
    std::int64_t rows = 0;
    std::int64_t checksum = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const int columns = sqlite3_column_count(s);
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(s, c) == SQLITE_TEXT) {
          checksum += sqlite3_column_bytes(s, c) + (sqlite3_column_text(s, c) != nullptr);
        } else {
          checksum += sqlite3_column_int64(s, c);
        }
        checksum += sqlite3_column_decltype(s, c) != nullptr;
      }
      ++rows;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE || checksum == -1) {
      tally.errors.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    tally.ops.fetch_add(1, std::memory_order_relaxed);
    tally.rows.fetch_add(rows, std::memory_order_relaxed);
  }
};

struct InsertWork {
  struct State {
    StatementHandle statement;
    std::int64_t n;
  };

  State start(sqlite3* connection, int thread) const {
    return {prepare(connection, kInsertCompletion), std::int64_t{thread} << 32};
  }

  void once(sqlite3*, State& state, Tally& tally) const {
    sqlite3_stmt* s = state.statement.get();
    bindCompletion(s, state.n++);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    (rc == SQLITE_DONE ? tally.ops : tally.errors).fetch_add(1, std::memory_order_relaxed);
  }
};

// A redemption as the service makes it: in one BEGIN IMMEDIATE transaction,
// the reward, the person's earned points (counted per amount) and spending
// (kept on a file with redemption_totals, as the service reads it there,
// else summed over their lines), then the redemption, its stock and its
// audit line.
struct RedeemWork {
  static constexpr const char* kSpendingFromLines =
      "SELECT state, SUM(cost) FROM redemptions WHERE uid = 1 AND state IN ('pending', 'spent', 'approved') "
      "GROUP BY state";
  static constexpr const char* kKeptSpending =
      "SELECT held, spent, odd FROM redemption_totals WHERE uid = 1 "
      "AND NOT EXISTS (SELECT 1 FROM redemptions WHERE 0)";
  static constexpr const char* kSql[] = {
      "SELECT name, cost, COALESCE(stock, -1), COALESCE(limit_count, 0), COALESCE(limit_period, ''), "
      "needs_approval, retired FROM rewards WHERE id = 1",
      "SELECT pointsGained, COUNT(*) FROM history WHERE uid = 1 GROUP BY pointsGained",
      nullptr,  // the spending
      "INSERT INTO redemptions (uid, reward_id, reward_name, cost, time, state) "
      "VALUES (1, 1, 'Bench', 0, '2026-12-21T08:00:00.000Z', 'spent')",
      "SELECT last_insert_rowid()",
      "UPDATE rewards SET stock = stock - 1 WHERE id = 1 AND stock IS NOT NULL",
      "INSERT INTO audit_log (time, actor, action, subject, detail) VALUES "
      "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 1, 'reward.redeem', 'redemption 1', '{}')",
  };
  struct State {
    std::vector<StatementHandle> steps;
    StatementHandle begin, commit, rollback;
  };

  State start(sqlite3* connection, int) const {
    State state{{},
                prepare(connection, "BEGIN IMMEDIATE"),
                prepare(connection, "COMMIT"),
                prepare(connection, "ROLLBACK")};
    const char* const spending =
        hasTable(connection, "redemption_totals") ? kKeptSpending : kSpendingFromLines;
    for (const char* sql : kSql) state.steps.push_back(prepare(connection, sql ? sql : spending));
    return state;
  }

  static bool hasTable(sqlite3* connection, const char* name) {
    const StatementHandle find =
        prepare(connection, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?");
    sqlite3_bind_text(find.get(), 1, name, -1, SQLITE_STATIC);
    return sqlite3_step(find.get()) == SQLITE_ROW;
  }

  static bool run(sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) sqlite3_column_int64(s, c);
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }

  void once(sqlite3*, State& state, Tally& tally) const {
    bool ok = run(state.begin.get());
    for (auto& step : state.steps) ok = ok && run(step.get());
    ok = ok && run(state.commit.get());
    if (!ok) run(state.rollback.get());
    (ok ? tally.ops : tally.errors).fetch_add(1, std::memory_order_relaxed);
  }
};

void report(const Tally& tally, int threads, double seconds, bool withRows) {
  std::printf("ops_per_s=%.1f", static_cast<double>(tally.ops.load()) / seconds);
  if (withRows) std::printf(" rows_per_s=%.1f", static_cast<double>(tally.rows.load()) / seconds);
  std::printf(" errors=%lld threads=%d seconds=%.1f\n", static_cast<long long>(tally.errors.load()), threads,
              seconds);
}

int usage() {
  std::fputs(
      "usage: tally-dblimit fill FILE ACTIVITIES HISTORY wal|delete\n"
      "       tally-dblimit select FILE SQL THREADS SECONDS\n"
      "       tally-dblimit insert FILE THREADS SECONDS\n"
      "       tally-dblimit redeem FILE THREADS SECONDS\n"
      "       tally-dblimit version\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // As the service does: SQLite's count of its memory, which costs a
  // process-wide mutex per allocation, is not kept.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 1 && args[0] == "version") {
      std::puts(sqlite3_libversion());
      return 0;
    }
    if (args.size() == 5 && args[0] == "fill") {
      return fill(args[1], std::stol(args[2]), std::stol(args[3]), args[4]);
    }
    if (args.size() == 5 && args[0] == "select") {
      const int threads = std::stoi(args[3]);
      const double seconds = std::stod(args[4]);
      Tally tally;
      runFor(args[1], threads, seconds, tally, SelectWork{args[2]});
      report(tally, threads, seconds, true);
      return 0;
    }
    if (args.size() == 4 && args[0] == "insert") {
      const int threads = std::stoi(args[2]);
      const double seconds = std::stod(args[3]);
      Tally tally;
      runFor(args[1], threads, seconds, tally, InsertWork{});
      report(tally, threads, seconds, false);
      return 0;
    }
    if (args.size() == 4 && args[0] == "redeem") {
      const int threads = std::stoi(args[2]);
      const double seconds = std::stod(args[3]);
      {
        ConnectionHandle connection = open(args[1]);
        exec(connection.get(), "INSERT OR IGNORE INTO rewards (id, name, cost) VALUES (1, 'Bench', 0)");
      }
      Tally tally;
      runFor(args[1], threads, seconds, tally, RedeemWork{});
      report(tally, threads, seconds, false);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tally-dblimit: %s\n", e.what());
    return 1;
  }
  return usage();
}
