#include "store/query.hpp"

#include "store/error.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tally::store {
namespace {

int bindOne(sqlite3_stmt* statement, int index, const Argument& argument) {
  if (const auto* integer = std::get_if<std::int64_t>(&argument.value())) {
    return sqlite3_bind_int64(statement, index, *integer);
  }
  const std::string_view text = std::get<std::string_view>(argument.value());
  // A null pointer would bind NULL; an empty text must stay an empty text.
  return sqlite3_bind_text64(statement, index, text.data() != nullptr ? text.data() : "", text.size(),
                             SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

Rows Query(Database& db, std::string_view sql, std::span<const Argument> arguments) {
  ConnectionPool::Lease lease = db.pool().acquire();
  sqlite3_stmt* statement = lease->statement(sql);
  const int expected = sqlite3_bind_parameter_count(statement);
  if (static_cast<std::size_t>(expected) != arguments.size()) {
    throw Error(Error::Kind::other,
                fmt::format("sql: expected {} arguments, got {}", expected, arguments.size()));
  }
  int index = 1;
  for (const Argument& argument : arguments) {
    if (const int rc = bindOne(statement, index++, argument); rc != SQLITE_OK) lease->fail(rc);
  }
  return Rows(std::move(lease), statement);
}

}  // namespace tally::store
