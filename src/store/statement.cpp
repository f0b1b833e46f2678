#include "store/statement.hpp"

#include "base/waiting.hpp"
#include "store/binding.hpp"
#include "store/error.hpp"
#include "store/file_replaced.hpp"

#include <cctype>
#include <string_view>
#include <utility>

#include <sqlite3.h>

namespace tally::store {
namespace {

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
  if (closed_) throw Error(Error::Kind::other, "sql: statement is closed");
  if (lease_) return std::move(lease_);
  return pool_->acquire();
}

void Statement::execute(std::initializer_list<Argument> arguments) {
  // A write waits for the disk, and most also for a turn.
  if (!base::waitingAllowed()) throw base::WouldWait{};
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
  const bool reads = sqlite3_stmt_readonly(statement) != 0;
  const AccessOrder::Turn turn = reads ? lease->readTurn() : lease->writeTurn();
  executeOn(*lease, sql_, arguments);
  if (!reads && sqlite3_get_autocommit(lease->handle()) != 0) requireFileInPlace(*lease);
}

Row Statement::queryOne(std::initializer_list<Argument> arguments) {
  try {
    ConnectionPool::Lease lease = take();
    sqlite3_stmt* statement = lease->statement(sql_);
    const bool reads = sqlite3_stmt_readonly(statement) != 0;
    if (!reads && !base::waitingAllowed()) throw base::WouldWait{};
    AccessOrder::Turn turn = reads ? lease->readTurn() : lease->writeTurn();
    // The row outlives the arguments and a column may be a bound text itself,
    // so SQLite keeps its own copy.
    bindAll(*lease, statement, arguments, TextBinding::copied);
    const int rc = sqlite3_step(statement);
    if ((rc & 0xff) == SQLITE_BUSY && !base::waitingAllowed()) throw base::WouldWait{};
    return Row(std::move(lease), statement, rc, std::move(turn));
  } catch (const Error& error) {
    return Row(error);
  } catch (const std::exception& error) {
    return Row(Error(Error::Kind::other, error.what()));
  }
}

void Statement::close() noexcept {
  closed_ = true;
  lease_.release();
}

}  // namespace tally::store
