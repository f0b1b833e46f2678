#include "store/write_transaction.hpp"

#include "base/waiting.hpp"
#include "store/binding.hpp"
#include "store/file_replaced.hpp"
#include "store/rows.hpp"

#include <sqlite3.h>

namespace tally::store {

void CurrentRow::scanInto(std::span<const Target> targets) const { scanRow(statement_, targets); }

WriteTransaction::WriteTransaction(Database& db) {
  if (!base::waitingAllowed()) throw base::WouldWait{};
  lease_ = db.pool().acquire();
  turn_ = lease_->writeTurn();
  // IMMEDIATE takes the file's write lock now: a deferred transaction that
  // read first could be refused its write later, after deciding on what it read.
  executeOn(*lease_, "BEGIN IMMEDIATE", {});
  open_ = true;
}

WriteTransaction::~WriteTransaction() {
  if (open_) rollback();
}

void WriteTransaction::forEachRow(std::string_view sql, std::initializer_list<Argument> arguments,
                                  const std::function<void(const CurrentRow&)>& each) {
  sqlite3_stmt* statement = lease_->statement(sql);
  const ResetOnExit reset(statement);
  bindAll(*lease_, statement, arguments, TextBinding::inPlace);
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) {
      lease_->noteFailure(rc);
      lease_->fail(rc);
    }
    each(CurrentRow(statement));
  }
}

void WriteTransaction::execute(std::string_view sql, std::initializer_list<Argument> arguments) {
  executeOn(*lease_, sql, arguments);
}

std::int64_t WriteTransaction::insert(std::string_view sql, std::initializer_list<Argument> arguments) {
  executeOn(*lease_, sql, arguments);
  return sqlite3_last_insert_rowid(lease_->handle());
}

void WriteTransaction::commit() {
  executeOn(*lease_, "COMMIT", {});
  open_ = false;
  requireFileInPlace(*lease_);
}

void WriteTransaction::rollback() noexcept {
  open_ = false;
  sqlite3* handle = lease_->handle();
  // Some failures (a full disk, an I/O error) have rolled back already.
  if (sqlite3_get_autocommit(handle) != 0) return;
  sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  // A connection still in the transaction must not serve anyone else.
  if (sqlite3_get_autocommit(handle) == 0) lease_->discard();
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
