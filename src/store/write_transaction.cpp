#include "store/write_transaction.hpp"

#include "base/waiting.hpp"
#include "store/binding.hpp"
#include "store/file_replaced.hpp"
#include "store/rows.hpp"

#include <sqlite3.h>

#include <exception>

namespace tally::store {
namespace {

// The savepoint of a write that shares its transaction (see writeTogether).
constexpr char kSavepoint[] = "SAVEPOINT tally_write";
constexpr char kRelease[] = "RELEASE tally_write";
constexpr char kRollbackTo[] = "ROLLBACK TO tally_write";

}  // namespace

void CurrentRow::scanInto(std::span<const Target> targets) const { scanRow(statement_, targets); }

WriteTransaction::WriteTransaction(Database& db) {
  if (!base::waitingAllowed()) throw base::WouldWait{};
  lease_ = db.pool().acquire();
  connection_ = &*lease_;
  turn_ = connection_->writeTurn();
  // IMMEDIATE takes the file's write lock now: a deferred transaction that
  // read first could be refused its write later, after deciding on what it read.
  executeOn(*connection_, "BEGIN IMMEDIATE", {});
  open_ = true;
}

WriteTransaction::WriteTransaction(Connection& connection, Savepoint)
    : connection_(&connection), savepoint_(true) {
  executeOn(connection, kSavepoint, {});
  open_ = true;
}

WriteTransaction::~WriteTransaction() {
  if (!open_) return;
  if (savepoint_) {
    rollbackSavepoint();
  } else {
    rollback();
  }
}

void WriteTransaction::forEachRow(std::string_view sql, std::initializer_list<Argument> arguments,
                                  const std::function<void(const CurrentRow&)>& each) {
  sqlite3_stmt* statement = connection_->statement(sql);
  const ResetOnExit reset(statement);
  bindAll(*connection_, statement, arguments, TextBinding::inPlace);
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) {
      connection_->noteFailure(rc);
      connection_->fail(rc);
    }
    each(CurrentRow(statement));
  }
}

void WriteTransaction::execute(std::string_view sql, std::initializer_list<Argument> arguments) {
  executeOn(*connection_, sql, arguments);
}

std::int64_t WriteTransaction::insert(std::string_view sql, std::initializer_list<Argument> arguments) {
  executeOn(*connection_, sql, arguments);
  return sqlite3_last_insert_rowid(connection_->handle());
}

void WriteTransaction::commit() {
  if (savepoint_) {
    // Not a commit: the enclosing transaction's is.
    executeOn(*connection_, kRelease, {});
    open_ = false;
    return;
  }
  executeOn(*connection_, "COMMIT", {});
  open_ = false;
  requireFileInPlace(*connection_);
}

void WriteTransaction::rollback() noexcept {
  open_ = false;
  sqlite3* handle = connection_->handle();
  // Some failures (a full disk, an I/O error) have rolled back already.
  if (sqlite3_get_autocommit(handle) != 0) return;
  sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  // A connection still in the transaction must not serve anyone else.
  if (sqlite3_get_autocommit(handle) == 0) connection_->discard();
}

void WriteTransaction::rollbackSavepoint() noexcept {
  open_ = false;
  sqlite3* handle = connection_->handle();
  // A failure that ended the enclosing transaction took the savepoint too.
  if (sqlite3_get_autocommit(handle) != 0) return;
  if (sqlite3_exec(handle, kRollbackTo, nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_exec(handle, kRelease, nullptr, nullptr, nullptr) == SQLITE_OK) {
    return;
  }
  // Changes that cannot be undone alone must not be committed with the
  // others': the whole transaction goes, and its owner sees it ended.
  sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  if (sqlite3_get_autocommit(handle) == 0) connection_->discard();
}

void writeTogether(Database& db, const WriteSteps& steps) {
  if (!base::waitingAllowed()) throw base::WouldWait{};
  ConnectionPool& pool = db.pool();
  if (pool.order().heldHere()) {
    WriteTransaction transaction(db);
    steps(transaction);
    return;
  }
  const ConnectionPool::Lease lease = pool.acquire();
  // What the steps threw that is not the store's: it is this thread's to
  // throw, and no matter of the shared transaction.
  std::exception_ptr thrown;
  const GroupCommit::Write write = [&steps, &thrown](Connection& connection) {
    thrown = nullptr;
    try {
      WriteTransaction transaction(connection, WriteTransaction::Savepoint{});
      steps(transaction);
    } catch (const Error&) {
      throw;
    } catch (...) {
      thrown = std::current_exception();
    }
    if (sqlite3_get_autocommit(connection.handle()) != 0) {
      throw Error(Error::Kind::other, "sql: the write's transaction ended with its savepoint");
    }
  };
  pool.commits().executeInTransaction(*lease, write);
  if (thrown) std::rethrow_exception(thrown);
}

std::optional<std::int64_t> firstInteger(WriteTransaction& transaction, std::string_view sql,
                                         std::initializer_list<Argument> arguments) {
  std::optional<std::int64_t> value;
  transaction.forEachRow(sql, arguments, [&value](const CurrentRow& row) {
    if (value) return;
    std::int64_t read = 0;
    const Target targets[] = {&read};
    row.scanInto(targets);
    value = read;
  });
  return value;
}

}  // namespace tally::store
