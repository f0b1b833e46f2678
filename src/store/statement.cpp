#include "store/statement.hpp"

#include "store/error.hpp"
#include "store/waiting.hpp"

#include <cctype>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tally::store {
namespace {

// Leaves a cached statement ready for its next use whichever way a call ends.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* statement) noexcept : statement_(statement) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

 private:
  sqlite3_stmt* statement_;
};

int bindOne(sqlite3_stmt* statement, int index, const Argument& argument, sqlite3_destructor_type lifetime) {
  if (const auto* integer = std::get_if<std::int64_t>(&argument.value())) {
    return sqlite3_bind_int64(statement, index, *integer);
  }
  const std::string_view text = std::get<std::string_view>(argument.value());
  // A null pointer would bind NULL; an empty text must stay an empty text.
  return sqlite3_bind_text64(statement, index, text.data() != nullptr ? text.data() : "", text.size(),
                             lifetime, SQLITE_UTF8);
}

void bindAll(Connection& connection, sqlite3_stmt* statement, std::initializer_list<Argument> arguments,
             sqlite3_destructor_type lifetime) {
  const int expected = sqlite3_bind_parameter_count(statement);
  if (static_cast<std::size_t>(expected) != arguments.size()) {
    throw Error(0, fmt::format("sql: expected {} arguments, got {}", expected, arguments.size()));
  }
  int index = 1;
  for (const Argument& argument : arguments) {
    if (const int rc = bindOne(statement, index++, argument, lifetime); rc != SQLITE_OK) connection.fail(rc);
  }
}

// Prepares (or finds) `sql` on `connection` and runs it to its end with
// `arguments`. Throws Error.
void executeOn(Connection& connection, std::string_view sql, std::initializer_list<Argument> arguments) {
  sqlite3_stmt* statement = connection.statement(sql);
  const ResetOnExit reset(statement);
  // The arguments outlive this call and the bindings are cleared before it
  // returns, so the texts need no copy.
  bindAll(connection, statement, arguments, SQLITE_STATIC);
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    connection.noteFailure(rc);
    connection.fail(rc);
  }
}

bool startsWithWord(std::string_view sql, std::string_view word) {
  const std::size_t start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || sql.size() - start < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if ((sql[start + i] & ~0x20) != word[i]) return false;
  }
  return sql.size() - start == word.size() ||
         !std::isalnum(static_cast<unsigned char>(sql[start + word.size()]));
}

// Whether the statement only changes rows (INSERT, UPDATE, DELETE, REPLACE)
// and so may share a transaction with others. Statements that change the
// schema, a setting or the state of the transaction run alone.
bool changesRowsOnly(sqlite3_stmt* statement, std::string_view sql) {
  if (sqlite3_stmt_readonly(statement) != 0) return false;
  for (const std::string_view word : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
    if (startsWithWord(sql, word)) return true;
  }
  return false;
}

}  // namespace

Statement::Statement(ConnectionPool& pool, std::string sql, ConnectionPool::Lease lease) noexcept
    : pool_(&pool), sql_(std::move(sql)), lease_(std::move(lease)) {}

ConnectionPool::Lease Statement::take() {
  if (closed_) throw Error(0, "sql: statement is closed");
  if (lease_) return std::move(lease_);
  return pool_->acquire();
}

void Statement::Execute(std::initializer_list<Argument> arguments) {
  // A write waits for the disk, and most also for a turn.
  if (!waitingAllowed()) throw WouldWait{};
  const ConnectionPool::Lease lease = take();
  sqlite3_stmt* statement = lease->statement(sql_);
  if (changesRowsOnly(statement, sql_) && !pool_->order().heldHere() &&
      sqlite3_get_autocommit(lease->handle()) != 0) {
    const GroupCommit::Write write = [this, arguments](Connection& connection) {
      executeOn(connection, sql_, arguments);
    };
    pool_->commits().execute(*lease, write);
    return;
  }
  const AccessOrder::Turn turn =
      sqlite3_stmt_readonly(statement) != 0 ? lease->readTurn() : lease->writeTurn();
  executeOn(*lease, sql_, arguments);
}

Row Statement::QueryOne(std::initializer_list<Argument> arguments) {
  try {
    ConnectionPool::Lease lease = take();
    sqlite3_stmt* statement = lease->statement(sql_);
    const bool reads = sqlite3_stmt_readonly(statement) != 0;
    if (!reads && !waitingAllowed()) throw WouldWait{};
    AccessOrder::Turn turn = reads ? lease->readTurn() : lease->writeTurn();
    // The row outlives the arguments and a column may be a bound text itself,
    // so SQLite keeps its own copy.
    bindAll(*lease, statement, arguments, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(statement);
    if ((rc & 0xff) == SQLITE_BUSY && !waitingAllowed()) throw WouldWait{};
    return Row(std::move(lease), statement, rc, std::move(turn));
  } catch (const Error& error) {
    return Row(error);
  } catch (const std::exception& error) {
    return Row(Error(0, error.what()));
  }
}

void Statement::Close() noexcept {
  closed_ = true;
  lease_.release();
}

}  // namespace tally::store
