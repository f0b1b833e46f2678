#pragma once

#include "store/access_order.hpp"
#include "store/argument.hpp"
#include "store/connection_pool.hpp"
#include "store/database.hpp"
#include "store/scan_target.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

struct sqlite3_stmt;

namespace tally::store {

// The row that a query of a WriteTransaction stands on; valid only during
// the call it is handed to.
class CurrentRow {
 public:
  explicit CurrentRow(sqlite3_stmt* statement) noexcept : statement_(statement) {}

  // Reads the row's columns into `targets` (see scanRow). Throws Error.
  void scanInto(std::span<const Target> targets) const;

 private:
  sqlite3_stmt* statement_;
};

// A write transaction: what its statements read and write is one step of the
// file's history, which no other write comes between. It holds a connection
// of its own and this process's write turn on the file (see AccessOrder) from
// its start to its end, and begins with BEGIN IMMEDIATE, so that writers of
// other processes wait too. One that ends without commit() is rolled back.
// Not thread-safe: a transaction belongs to the call that began it, and that
// thread must do no other database work while it lives.
class WriteTransaction {
 public:
  // Begins. Throws Error when no connection can be opened or the file stays
  // locked by another process past the busy timeout; WouldWait on a thread
  // that must not wait, before anything is done.
  explicit WriteTransaction(Database& db);
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  // Runs a query with `arguments` bound in order and calls `each` for every
  // row it gives, in order. Throws Error when the query cannot be prepared
  // or a step fails; what `each` throws passes through, and the rows after
  // it are not read.
  void forEachRow(std::string_view sql, std::initializer_list<Argument> arguments,
                  const std::function<void(const CurrentRow&)>& each);

  // Runs a statement that returns no rows. Throws Error; the transaction
  // stays open, to be committed or to end.
  void execute(std::string_view sql, std::initializer_list<Argument> arguments);

  // Runs an INSERT of one row and gives the rowid SQLite gave it: the new
  // row's key where that is the table's INTEGER PRIMARY KEY. An AFTER INSERT
  // trigger that moves the row to another key is not seen (the rowid, like a
  // RETURNING clause, reports the row as it was inserted); such a table's
  // caller reads the key back. Throws Error as execute does.
  std::int64_t insert(std::string_view sql, std::initializer_list<Argument> arguments);

  // Makes the changes durable. Throws Error when that fails; the
  // transaction is rolled back when it ends then.
  void commit();

 private:
  void rollback() noexcept;

  // Declared before the connection so that it outlives SQLite's own lock.
  AccessOrder::Turn turn_;
  ConnectionPool::Lease lease_;
  bool open_ = false;
};

// The first column of the first row that `sql` gives inside `transaction`,
// as an integer; nothing when it gives no row. Throws Error as forEachRow does
// (and for a first column that is not an integer).
std::optional<std::int64_t> firstInteger(WriteTransaction& transaction, std::string_view sql,
                                         std::initializer_list<Argument> arguments);

}  // namespace tally::store
