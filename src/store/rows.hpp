#pragma once

#include "store/connection_pool.hpp"
#include "store/error.hpp"
#include "store/scan_target.hpp"
#include "store/value.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace tally::store {

// Reads the current row of `statement` into `targets`, column 1 into target 1
// and so on. Throws Error of kind conversion when the counts differ ("sql:
// expected 3 destination arguments in Scan, not 2") or at the first column
// that cannot be converted; targets before that column are already set then.
void scanRow(sqlite3_stmt* statement, std::span<const Target> targets);

// A cursor over the rows of a query. It holds its connection, and from the
// first next() on its turn on the file (see AccessOrder), until it ends: when
// next() gives false, or close(), or destruction. Not thread-safe; a cursor
// ends on the thread that stepped it first.
class Rows {
 public:
  Rows(ConnectionPool::Lease lease, sqlite3_stmt* statement) noexcept;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) = delete;
  ~Rows();

  // Moves to the next row. False at the end of the rows and when stepping
  // fails; the cursor has closed itself then, and error() tells which. On a
  // thread that must not wait, throws WouldWait (and closes) rather than
  // wait for its turn or a lock, run a query that writes, or step beyond
  // kRowsWithoutWaiting rows.
  bool next();

  // The error that ended the rows, or null when they ended normally (or have
  // not ended yet).
  const Error* error() const noexcept { return error_ ? &*error_ : nullptr; }

  // Reads the current row; see scanRow. Throws Error.
  template <class... Fields>
  void scan(Fields&... fields) {
    const Target targets[] = {Target(&fields)...};
    scanInto(targets);
  }
  void scanInto(std::span<const Target> targets);

  // Releases the cursor and its connection. Safe to call more than once.
  void close() noexcept;

 private:
  void start();

  ConnectionPool::Lease lease_;
  sqlite3_stmt* statement_;
  AccessOrder::Turn turn_;
  bool started_ = false;
  bool onRow_ = false;
  std::int64_t rows_ = 0;
  std::vector<Declared> declared_;  // what the columns' declared types make of them, from the first scan on
  std::optional<Error> error_;
};

// The result of a single-row query: the first row, or why there is none.
// Rows after the first are ignored. Not thread-safe.
class Row {
 public:
  // A row that failed before it could be read.
  explicit Row(Error error) noexcept;
  // `statement` has been stepped once, in `turn`: SQLITE_ROW, SQLITE_DONE or
  // a failure in `stepResult`.
  Row(ConnectionPool::Lease lease, sqlite3_stmt* statement, int stepResult, AccessOrder::Turn turn = {});
  Row(Row&&) noexcept;
  Row& operator=(Row&&) = delete;
  ~Row();

  // Reads the first row. Throws Error: of kind noRow ("sql: no rows in result
  // set") when the result is empty, the query's own failure, or a failed
  // conversion.
  template <class... Fields>
  void scan(Fields&... fields) {
    const Target targets[] = {Target(&fields)...};
    scanInto(targets);
  }
  void scanInto(std::span<const Target> targets);

 private:
  void close() noexcept;

  ConnectionPool::Lease lease_;
  sqlite3_stmt* statement_ = nullptr;
  AccessOrder::Turn turn_;
  std::optional<Error> error_;
};

}  // namespace tally::store
