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

  // Runs a statement that returns no rows with `arguments` bound in order.
  // Throws Error.
  void Execute(std::initializer_list<Argument> arguments);

  // Runs a query for a single row. Never throws: a failure comes out of the
  // row's Scan.
  Row QueryOne(std::initializer_list<Argument> arguments);

  // Releases the statement. Safe to call more than once.
  void Close() noexcept;

 private:
  ConnectionPool::Lease take();

  ConnectionPool* pool_;
  std::string sql_;
  ConnectionPool::Lease lease_;
  bool closed_ = false;
};

}  // namespace tally::store
