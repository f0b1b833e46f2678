/*
 * Binds arguments to cached SQLite statements and runs them. executeOn takes a statement from the
 * connection, guards it with ResetOnExit, binds and steps it; the guard then clears it on return
 * and on a throw alike.
 */
#include "store/binding.hpp"

#include "store/error.hpp"

#include <cstdint>
#include <variant>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tally::store {
namespace {

int bindOne(sqlite3_stmt* statement, int index, const Argument& argument, sqlite3_destructor_type lifetime) {
  if (const auto* integer = std::get_if<std::int64_t>(&argument.value())) {
    return sqlite3_bind_int64(statement, index, *integer);
  }
  const std::string_view text = std::get<std::string_view>(argument.value());
  // A null pointer would bind NULL; an empty text must stay an empty text.
  return sqlite3_bind_text64(statement, index, text.data() != nullptr ? text.data() : "", text.size(),
                             lifetime, SQLITE_UTF8);
}

}  // namespace

ResetOnExit::~ResetOnExit() {
  sqlite3_reset(statement_);
  // A reset alone keeps the bindings, which may point at texts the caller is about to free.
  sqlite3_clear_bindings(statement_);
}

void bindAll(Connection& connection, sqlite3_stmt* statement, std::span<const Argument> arguments,
             TextBinding texts) {
  const int expected = sqlite3_bind_parameter_count(statement);
  if (static_cast<std::size_t>(expected) != arguments.size()) {
    throw Error(Error::Kind::other,
                fmt::format("sql: expected {} arguments, got {}", expected, arguments.size()));
  }
  const sqlite3_destructor_type lifetime = texts == TextBinding::copied ? SQLITE_TRANSIENT : SQLITE_STATIC;
  // SQLite numbers parameters from 1.
  int index = 1;
  for (const Argument& argument : arguments) {
    if (const int rc = bindOne(statement, index++, argument, lifetime); rc != SQLITE_OK) connection.fail(rc);
  }
}

void executeOn(Connection& connection, std::string_view sql, std::initializer_list<Argument> arguments) {
  sqlite3_stmt* statement = connection.statement(sql);
  // Stands before the binding, so that a bind failing halfway is cleaned up too.
  const ResetOnExit reset(statement);
  // The arguments outlive this call and the bindings are cleared before it
  // returns, so the texts need no copy.
  bindAll(connection, statement, arguments, TextBinding::inPlace);
  const int rc = sqlite3_step(statement);
  // A row counts as success: it is not read, and the reset ends the statement.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    // Must come before fail, which throws.
    connection.noteFailure(rc);
    connection.fail(rc);
  }
}

}  // namespace tally::store
