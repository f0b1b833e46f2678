#pragma once

#include "store/access_order.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace tally::store {

class TableChanges;

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept;
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionDeleter {
  void operator()(sqlite3* connection) const noexcept;
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionDeleter>;

// One SQLite connection and the statements prepared on it. Not thread-safe:
// the pool hands a connection to one operation at a time. Its SQL knows the
// function tally_name_key(text), base::nameKey of the text (NULL for NULL),
// by which queries compare names; no table, index or trigger may use it,
// since other programs that open the file do not have it.
class Connection {
 public:
  // Opens `path` read-write, creating the file when it is missing, in the
  // multi-thread threading mode (no mutex of its own: one thread at a time
  // uses it, as the pool hands it out), with the given busy timeout and no other
  // setting changed. Throws Error when the file cannot be opened. `order`,
  // when given, is the turn-taking of the process's connections to the file;
  // `changes`, when given, counts the tables this connection writes (see
  // publishCommitted). Both must outlive the connection.
  Connection(const std::string& path, int busyTimeoutMs, AccessOrder* order = nullptr,
             TableChanges* changes = nullptr);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The statement for `sql`, prepared on first use and reused after that, so
  // the text is parsed once per connection. The statement is reset and its
  // bindings cleared. Throws Error when `sql` does not prepare; nothing is
  // cached then, so a table created later is found by the next call. Also
  // makes the connection wait, or not, as the calling thread allows (see
  // NoWaiting): every operation starts here.
  sqlite3_stmt* statement(std::string_view sql);

  // The file's journal, read once with "PRAGMA journal_mode" (reading it
  // changes nothing). A file that cannot be read counts as a rollback
  // journal, the kind whose turns are the stricter, and is asked again next
  // time.
  Journal journal();

  // Turns on the process's order for this connection's file; empty turns
  // for a connection made without one.
  AccessOrder::Turn readTurn();
  AccessOrder::Turn writeTurn();

  // Runs one or more SQL statements that return no rows (a schema, a
  // transaction). Throws Error.
  void exec(const std::string& sql);

  // Throws Error built from this connection's last error message; WouldWait
  // instead for a busy file on a thread that must not wait.
  [[noreturn]] void fail(int resultCode) const;

  // False after a failure that leaves the connection unfit for reuse (the
  // file went away, became unreadable or is not a database).
  bool reusable() const noexcept { return reusable_; }
  void noteFailure(int resultCode) noexcept;
  // Marks the connection unfit for reuse, so that it is closed rather than
  // given back (closing also ends a transaction that could not be).
  void discard() noexcept { reusable_ = false; }

  sqlite3* handle() const noexcept { return handle_.get(); }

  // After a write: when the connection is out of its transaction (committed
  // or rolled back), moves the counts of the tables it wrote since the last
  // publishing. Every write path calls it, through requireFileInPlace, after
  // its commit and before its caller is told.
  void publishCommitted() noexcept;

  // Whether a connection of this process found a file locked by another
  // process within the last `span` (SQLite's busy handler was called).
  static bool heldUpByAnotherWithin(std::chrono::nanoseconds span) noexcept;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  void applyWaiting();
  // SQLite's busy handler: sleeps and says to try again until the busy
  // timeout has passed, unless this connection's thread must not wait.
  static int waitWhileBusy(void* self, int count) noexcept;
  // SQLite's update hook: notes the table of each row written (the rowid is
  // an sqlite3_int64, a long long).
  static void noteRowWritten(void* self, int operation, const char* database, const char* table,
                             long long rowid) noexcept;
  // SQLite's commit and rollback hooks: whether the transaction ending now
  // is committed.
  static int noteCommit(void* self) noexcept;
  static void noteRollback(void* self) noexcept;

  ConnectionHandle handle_;
  int busyTimeoutMs_;
  AccessOrder* order_;
  bool waits_ = true;  // whether a locked file is waited for, up to the busy timeout
  std::optional<Journal> journal_;
  std::unordered_map<std::string, StatementHandle, TextHash, std::equal_to<>> statements_;
  bool reusable_ = true;
  TableChanges* changes_;
  // The tables written since the last publishing, as slots of changes_, and
  // the slots of the names seen so far (asked of changes_ once per name).
  std::uint64_t written_ = 0;
  bool writtenUncounted_ = false;
  bool committing_ = false;  // a commit began since the last publishing
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> slots_;
};

}  // namespace tally::store
