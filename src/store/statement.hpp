#pragma once

#include "store/argument.hpp"
#include "store/connection_pool.hpp"
#include "store/rows.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace tally::store {

// A statement prepared on the handle. It runs on any connection of the pool;
// on each connection its SQL is parsed once and the result kept. Not
// thread-safe: a statement belongs to the call that prepared it.
class Statement {
 public:
  // `lease` is the connection the statement was just prepared on; the first
  // use runs there, without another trip to the pool.
  Statement(ConnectionPool& pool, std::string sql, ConnectionPool::Lease lease) noexcept;
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) = delete;
  ~Statement() = default;

  // Runs a statement that returns no rows with `arguments` bound in order,
  // in its turn on the file (see AccessOrder). A statement that only changes
  // rows may share its transaction with the writes of other threads (see
  // GroupCommit); it returns once it is committed, with its own outcome.
  // Throws Error; WouldWait, without doing anything, on a thread that must
  // not wait.
  void execute(std::initializer_list<Argument> arguments);

  // Runs a query for a single row; the row keeps its turn until it is
  // scanned. A failure comes out of the row's scan; the only throw is
  // WouldWait, on a thread that must not wait.
  Row queryOne(std::initializer_list<Argument> arguments);

  // Releases the statement. Safe to call more than once.
  void close() noexcept;

 private:
  ConnectionPool::Lease take();

  ConnectionPool* pool_;
  std::string sql_;
  ConnectionPool::Lease lease_;
  bool closed_ = false;
};

}  // namespace tally::store
