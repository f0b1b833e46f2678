#include "store/connection.hpp"

#include "base/names.hpp"
#include "base/waiting.hpp"
#include "store/error.hpp"
#include "store/store_metrics.hpp"
#include "store/table_changes.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace tally::store {
namespace {

// SQLite counts every allocation under one process-wide mutex, for
// sqlite3_memory_used(), which nothing here reads; with many threads that
// mutex costs more than the queries themselves. The setting has to come
// before SQLite initialises, so before the first connection opens; should
// something else have started SQLite first, it fails and changes nothing.
void configureLibrary() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  static_cast<void>(configured);
}

bool isBusy(int resultCode) noexcept { return (resultCode & 0xff) == SQLITE_BUSY; }

// tally_name_key(text): base::nameKey, so that a query compares names by the
// one rule that makes two names the same. NULL stays NULL.
void nameKeyOf(sqlite3_context* context, int, sqlite3_value** values) noexcept {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(values[0]));
  try {
    const std::string key = base::nameKey(std::string_view(text == nullptr ? "" : text, size));
    sqlite3_result_text(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  } catch (...) {
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

void StatementDeleter::operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }

void ConnectionDeleter::operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }

Connection::Connection(const std::string& path, int busyTimeoutMs, AccessOrder* order, TableChanges* changes)
    : busyTimeoutMs_(busyTimeoutMs), order_(order), changes_(changes) {
  configureLibrary();
  sqlite3* raw = nullptr;
  // No mutex per connection: every call of SQLite's API took it, a few per
  // column of every row read, and a connection is used by one thread at a
  // time all the same.
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite hands out a handle even when the open fails; it must be closed all the same.
  handle_.reset(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) throw Error::sqlite(rc, sqlite3_errstr(rc));
    throw Error::sqlite(sqlite3_extended_errcode(raw), sqlite3_errmsg(raw));
  }
  // Every result code from here on is the extended one, for Error to carry;
  // each test of a code looks at its low byte, the primary code.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, &Connection::waitWhileBusy, this);
  const int made = sqlite3_create_function_v2(raw, "tally_name_key", 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                              &nameKeyOf, nullptr, nullptr, nullptr);
  if (made != SQLITE_OK) throw Error::sqlite(made, sqlite3_errstr(made));
  if (changes_ != nullptr) {
    sqlite3_update_hook(raw, &Connection::noteRowWritten, this);
    sqlite3_commit_hook(raw, &Connection::noteCommit, this);
    sqlite3_rollback_hook(raw, &Connection::noteRollback, this);
  }
}

int Connection::noteCommit(void* self) noexcept {
  static_cast<Connection*>(self)->committing_ = true;
  return 0;  // the commit goes on
}

void Connection::noteRollback(void* self) noexcept { static_cast<Connection*>(self)->committing_ = false; }

void Connection::noteRowWritten(void* self, int, const char*, const char* table, sqlite3_int64) noexcept {
  auto& connection = *static_cast<Connection*>(self);
  try {
    const std::string_view name(table);
    auto known = connection.slots_.find(name);
    if (known == connection.slots_.end()) {
      known = connection.slots_.emplace(std::string(name), connection.changes_->slotOf(name)).first;
    }
    connection.written_ |= std::uint64_t{1} << known->second;
  } catch (...) {
    // Out of memory: the change counts for every table rather than none.
    connection.writtenUncounted_ = true;
  }
}

void Connection::publishCommitted() noexcept {
  if (changes_ == nullptr || sqlite3_get_autocommit(handle()) == 0) return;
  if (writtenUncounted_) changes_->changedEverything();
  // A commit that wrote rows changed the file once (a rolled-back one did not).
  if (committing_ && (written_ != 0 || writtenUncounted_)) changes_->committedHere();
  committing_ = false;
  changes_->committed(written_);
  written_ = 0;
  writtenUncounted_ = false;
}

namespace {

// When a connection of this process last found a file locked (steady clock,
// nanoseconds since its epoch; 0: never). The process's own operations
// take turns (AccessOrder) and so never find one another's locks: a lock
// found is another process's.
std::atomic<std::int64_t> lastHeldUp{0};

std::int64_t steadyNow() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool Connection::heldUpByAnotherWithin(std::chrono::nanoseconds span) noexcept {
  const std::int64_t last = lastHeldUp.load(std::memory_order_relaxed);
  return last != 0 && steadyNow() - last <= span.count();
}

int Connection::waitWhileBusy(void* self, int count) noexcept {
  const auto& connection = *static_cast<const Connection*>(self);
  lastHeldUp.store(steadyNow(), std::memory_order_relaxed);
  // A thread that must not wait gets SQLITE_BUSY at once, which fail()
  // turns into WouldWait.
  if (!connection.waits_) return 0;
  // The sleeps of SQLite's own busy timeout, so that a lock held briefly
  // costs a millisecond, not the step of a fixed poll, and the whole wait
  // ends at the busy timeout, as SQLite's own does; each retry is counted.
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kSteps = static_cast<int>(sizeof kDelays / sizeof kDelays[0]);
  int delay = count < kSteps ? kDelays[count] : kDelays[kSteps - 1];
  const int prior = count < kSteps ? kTotals[count] : kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
  if (prior + delay > connection.busyTimeoutMs_) {
    delay = connection.busyTimeoutMs_ - prior;
    if (delay <= 0) return 0;
  }
  storeMetrics().busyRetries.add();
  sqlite3_sleep(delay);
  return 1;
}

void Connection::applyWaiting() { waits_ = base::waitingAllowed(); }

AccessOrder::Turn Connection::readTurn() {
  return order_ != nullptr ? order_->read(journal()) : AccessOrder::Turn();
}

AccessOrder::Turn Connection::writeTurn() {
  return order_ != nullptr ? order_->write() : AccessOrder::Turn();
}

Journal Connection::journal() {
  if (journal_) return *journal_;
  applyWaiting();
  // Reading the journal mode reads the file: a reader's turn of the stricter kind.
  const AccessOrder::Turn turn = order_ != nullptr ? order_->read(Journal::rollback) : AccessOrder::Turn();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle(), "PRAGMA journal_mode", -1, &raw, nullptr) != SQLITE_OK)
    return Journal::rollback;
  const StatementHandle pragma(raw);
  const int rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) {
    if (isBusy(rc) && !base::waitingAllowed()) throw base::WouldWait{};
    return Journal::rollback;
  }
  const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  journal_ = mode != nullptr && std::string_view(mode) == "wal" ? Journal::wal : Journal::rollback;
  return *journal_;
}

sqlite3_stmt* Connection::statement(std::string_view sql) {
  applyWaiting();
  if (const auto cached = statements_.find(sql); cached != statements_.end()) {
    sqlite3_stmt* statement = cached->second.get();
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return statement;
  }
  // Preparing may read the schema from the file.
  const AccessOrder::Turn turn = order_ != nullptr ? order_->read(Journal::rollback) : AccessOrder::Turn();
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(handle(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  StatementHandle prepared(raw);
  if (rc != SQLITE_OK) {
    noteFailure(rc);
    fail(rc);
  }
  if (prepared == nullptr) throw Error(Error::Kind::other, "sql: empty statement");
  sqlite3_stmt* statement = prepared.get();
  statements_.emplace(std::string(sql), std::move(prepared));
  return statement;
}

void Connection::exec(const std::string& sql) {
  const int rc = sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    noteFailure(rc);
    fail(rc);
  }
}

void Connection::fail(int resultCode) const {
  if (isBusy(resultCode) && !base::waitingAllowed()) throw base::WouldWait{};
  throw Error::sqlite(resultCode, sqlite3_errmsg(handle()));
}

void Connection::noteFailure(int resultCode) noexcept {
  switch (resultCode & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_READONLY:
      reusable_ = false;
      break;
    default:
      break;
  }
}

}  // namespace tally::store
