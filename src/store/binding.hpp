#pragma once

#include "store/argument.hpp"
#include "store/connection.hpp"

#include <initializer_list>
#include <span>
#include <string_view>

struct sqlite3_stmt;

namespace tally::store {

// The steps of running a statement on a connection that Statement and
// WriteTransaction share.

// Leaves a cached statement ready for its next use whichever way a call ends.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* statement) noexcept : statement_(statement) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit();

 private:
  sqlite3_stmt* statement_;
};

// Whether SQLite copies a bound text, or reads it in place: in place only
// while the text outlives the bindings.
enum class TextBinding { inPlace, copied };

// Binds `arguments` to the "?" parameters of `statement` in order. Throws
// Error when their count differs from the parameters' or a bind fails.
void bindAll(Connection& connection, sqlite3_stmt* statement, std::span<const Argument> arguments,
             TextBinding texts);

// Prepares (or finds) `sql` on `connection` and runs it to its end with
// `arguments`. Throws Error.
void executeOn(Connection& connection, std::string_view sql, std::initializer_list<Argument> arguments);

}  // namespace tally::store
