#include "store/connection.hpp"

#include "store/error.hpp"

#include <sqlite3.h>

namespace tally::store {

void StatementDeleter::operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }

void ConnectionDeleter::operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }

Connection::Connection(const std::string& path, int busyTimeoutMs) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite hands out a handle even when the open fails; it must be closed all the same.
  handle_.reset(raw);
  if (rc != SQLITE_OK) {
    throw Error(rc, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_busy_timeout(raw, busyTimeoutMs);
}

sqlite3_stmt* Connection::statement(std::string_view sql) {
  if (const auto cached = statements_.find(sql); cached != statements_.end()) {
    sqlite3_stmt* statement = cached->second.get();
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return statement;
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(handle(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  StatementHandle prepared(raw);
  if (rc != SQLITE_OK) {
    noteFailure(rc);
    fail(rc);
  }
  if (prepared == nullptr) throw Error(0, "sql: empty statement");
  sqlite3_stmt* statement = prepared.get();
  statements_.emplace(std::string(sql), std::move(prepared));
  return statement;
}

void Connection::exec(const std::string& sql) {
  const int rc = sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    noteFailure(rc);
    fail(rc);
  }
}

void Connection::fail(int resultCode) const { throw Error(resultCode, sqlite3_errmsg(handle())); }

void Connection::noteFailure(int resultCode) noexcept {
  switch (resultCode & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_READONLY:
      reusable_ = false;
      break;
    default:
      break;
  }
}

}  // namespace tally::store
