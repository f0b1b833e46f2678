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
#include <type_traits>
#include <utility>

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
//
// A transaction may also be one write among others inside a transaction
// already open on a connection (see writeTogether): a savepoint of it, which
// holds neither a connection nor a turn of its own. Its commit() keeps its
// changes in the enclosing transaction, durable once that commits; ending
// without commit() undoes its own changes only.
class WriteTransaction {
 public:
  // Says that a transaction is a savepoint of the one open on its connection.
  struct Savepoint {};

  // Begins. Throws Error when no connection can be opened or the file stays
  // locked by another process past the busy timeout; WouldWait on a thread
  // that must not wait, before anything is done.
  explicit WriteTransaction(Database& db);
  // Begins a savepoint of the transaction open on `connection`, whose caller
  // holds the connection and the write turn while this lives. Throws Error.
  WriteTransaction(Connection& connection, Savepoint);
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

  // Makes the changes durable, or for a savepoint keeps them in the
  // enclosing transaction. Throws Error when that fails; the transaction is
  // rolled back when it ends then.
  void commit();

 private:
  void rollback() noexcept;
  void rollbackSavepoint() noexcept;

  // Declared before the connection so that it outlives SQLite's own lock.
  AccessOrder::Turn turn_;
  ConnectionPool::Lease lease_;
  Connection* connection_ = nullptr;  // the lease's, or a savepoint's caller's
  bool savepoint_ = false;
  bool open_ = false;
};

// The steps of one write, run in a WriteTransaction; they call its commit()
// to keep what they did.
using WriteSteps = std::function<void(WriteTransaction&)>;

// Runs `steps` as one write that shares its transaction with the writes of
// other threads (see GroupCommit): on this thread's connection or another
// thread's, as a savepoint, after the writes queued before it and seeing what
// they did, as if each had run alone in that order. Returns once that
// transaction is committed: what the steps kept is then durable. Steps that
// end without commit() undo their own changes only, and still return only
// after the commit. The steps may run on another thread (this one waits
// meanwhile), and more than once when another write's failure ends the
// transaction, so they must do nothing but read and write through the
// transaction and note what they found in the caller's variables; what
// reaches the reply, a log or anything else outside the file is done by the
// caller once this returns. Throws Error when the steps fail (their changes
// undone), or when the shared transaction fails to begin or to commit, even
// for steps that kept nothing: whatever they decided, they decided on a
// history that was not stored. What else the steps throw passes through.
// WouldWait on a thread that must not wait, before anything is done. On a
// thread that already holds a turn on the file, the steps run alone in a
// transaction of their own.
void writeTogether(Database& db, const WriteSteps& steps);

// As writeTogether, for steps that give a value: what their last run gave,
// once the transaction is committed.
template <class Steps>
std::invoke_result_t<Steps&, WriteTransaction&> writeTogetherGiving(Database& db, Steps steps) {
  std::optional<std::invoke_result_t<Steps&, WriteTransaction&>> given;
  writeTogether(db, [&steps, &given](WriteTransaction& transaction) { given.emplace(steps(transaction)); });
  return std::move(*given);
}

// The first column of the first row that `sql` gives inside `transaction`,
// as an integer; nothing when it gives no row. Throws Error as forEachRow does
// (and for a first column that is not an integer).
std::optional<std::int64_t> firstInteger(WriteTransaction& transaction, std::string_view sql,
                                         std::initializer_list<Argument> arguments);

}  // namespace tally::store
