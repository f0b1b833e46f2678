#include "store/rows.hpp"

#include "store/value.hpp"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tally::store {
namespace {

std::string_view declaredType(sqlite3_stmt* statement, int column) {
  const char* declared = sqlite3_column_decltype(statement, column);
  return declared != nullptr ? declared : "";
}

// Bytes of a text or blob column; SQLite gives a null pointer for an empty blob.
std::string_view columnBytes(const void* data, int size) {
  return data != nullptr ? std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size))
                         : std::string_view();
}

Value columnValue(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return integerValue(sqlite3_column_int64(statement, column), declaredType(statement, column));
    case SQLITE_FLOAT:
      return realValue(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      // The pointer first, then its size: asking in that order never converts twice.
      const unsigned char* text = sqlite3_column_text(statement, column);
      return textValue(columnBytes(text, sqlite3_column_bytes(statement, column)),
                       declaredType(statement, column));
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(statement, column);
      return blobValue(columnBytes(blob, sqlite3_column_bytes(statement, column)));
    }
    default:
      return nullValue();
  }
}

Error stepError(const Connection& connection, int resultCode) {
  return Error(resultCode, sqlite3_errmsg(connection.handle()));
}

}  // namespace

void scanRow(sqlite3_stmt* statement, std::span<const Target> targets) {
  const int columns = sqlite3_column_count(statement);
  if (static_cast<std::size_t>(columns) != targets.size()) {
    throw Error(
        0, fmt::format("sql: expected {} destination arguments in Scan, not {}", columns, targets.size()));
  }
  for (int column = 0; column < columns; ++column) {
    const Value value = columnValue(statement, column);
    const std::optional<std::string> failure =
        std::visit([&value](auto* target) { return convert(value, *target); },
                   targets[static_cast<std::size_t>(column)]);
    if (failure) {
      throw Error(0, fmt::format("sql: Scan error on column index {}, name \"{}\": {}", column,
                                 sqlite3_column_name(statement, column), *failure));
    }
  }
}

Rows::Rows(ConnectionPool::Lease lease, sqlite3_stmt* statement) noexcept
    : lease_(std::move(lease)), statement_(statement) {}

Rows::Rows(Rows&& other) noexcept
    : lease_(std::move(other.lease_)),
      statement_(std::exchange(other.statement_, nullptr)),
      onRow_(std::exchange(other.onRow_, false)),
      error_(std::move(other.error_)) {}

Rows::~Rows() { Close(); }

bool Rows::Next() {
  if (statement_ == nullptr) return false;
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) {
    onRow_ = true;
    return true;
  }
  if (rc != SQLITE_DONE) {
    error_.emplace(stepError(*lease_, rc));
    lease_->noteFailure(rc);
  }
  Close();
  return false;
}

void Rows::scan(std::span<const Target> targets) {
  if (!onRow_) {
    throw Error(0, statement_ != nullptr ? "sql: Scan called without calling Next" : "sql: Rows are closed");
  }
  scanRow(statement_, targets);
}

void Rows::Close() noexcept {
  if (statement_ != nullptr) sqlite3_reset(statement_);
  statement_ = nullptr;
  onRow_ = false;
  lease_.release();
}

Row::Row(Error error) noexcept : error_(std::move(error)) {}

Row::Row(ConnectionPool::Lease lease, sqlite3_stmt* statement, int stepResult)
    : lease_(std::move(lease)), statement_(statement) {
  if (stepResult == SQLITE_ROW) return;
  if (stepResult == SQLITE_DONE) {
    error_.emplace(0, "sql: no rows in result set");
  } else {
    error_.emplace(stepError(*lease_, stepResult));
    lease_->noteFailure(stepResult);
  }
  close();
}

Row::Row(Row&& other) noexcept
    : lease_(std::move(other.lease_)),
      statement_(std::exchange(other.statement_, nullptr)),
      error_(std::move(other.error_)) {}

Row::~Row() { close(); }

void Row::scan(std::span<const Target> targets) {
  if (error_) throw *error_;
  if (statement_ == nullptr) throw Error(0, "sql: the row has already been scanned");
  // The row is read once; its connection goes back however the scan ends.
  try {
    scanRow(statement_, targets);
  } catch (...) {
    close();
    throw;
  }
  close();
}

void Row::close() noexcept {
  if (statement_ != nullptr) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  statement_ = nullptr;
  lease_.release();
}

}  // namespace tally::store
