#include "store/query.hpp"

#include "store/binding.hpp"

#include <utility>

#include <sqlite3.h>

namespace tally::store {

Rows query(Database& db, std::string_view sql, std::span<const Argument> arguments) {
  ConnectionPool::Lease lease = db.pool().acquire();
  sqlite3_stmt* statement = lease->statement(sql);
  // The rows may outlive the arguments, so SQLite keeps its own copy of a text.
  bindAll(*lease, statement, arguments, TextBinding::copied);
  return Rows(std::move(lease), statement);
}

}  // namespace tally::store
