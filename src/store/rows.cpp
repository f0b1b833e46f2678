#include "store/rows.hpp"

#include "base/waiting.hpp"
#include "store/value.hpp"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tally::store {
namespace {

// SQLite has no declared type for an expression such as count(*) and gives null, which is passed
// on as an empty name.
Declared declaredOf(sqlite3_stmt* statement, int column) {
  const char* declared = sqlite3_column_decltype(statement, column);
  return declaredAs(declared != nullptr ? declared : "");
}

// Bytes of a text or blob column; SQLite gives a null pointer for an empty blob.
std::string_view columnBytes(const void* data, int size) {
  return data != nullptr ? std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size))
                         : std::string_view();
}

// What a column's declared type makes of its values: from `cache` when it
// holds the result's columns, else asked of SQLite.
Declared declaredOf(sqlite3_stmt* statement, int column, std::span<const Declared> cache) {
  const auto index = static_cast<std::size_t>(column);
  return index < cache.size() ? cache[index] : declaredOf(statement, column);
}

Value columnValue(sqlite3_stmt* statement, int column, std::span<const Declared> declared) {
  // The kind of this row's value decides, not the column's declaration: SQLite may store text in
  // an integer column. It is asked before the value is read, since a conversion would make the
  // answer undefined.
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return integerValue(sqlite3_column_int64(statement, column), declaredOf(statement, column, declared));
    case SQLITE_FLOAT:
      return realValue(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      // The pointer first, then its size: asking in that order never converts twice.
      const unsigned char* text = sqlite3_column_text(statement, column);
      return textValue(columnBytes(text, sqlite3_column_bytes(statement, column)),
                       declaredOf(statement, column, declared));
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(statement, column);
      return blobValue(columnBytes(blob, sqlite3_column_bytes(statement, column)));
    }
    default:
      return nullValue();
  }
}

// An integer into an integer field, or a text into a text field, of a
// column whose declared type gives its values no other meaning: copied as
// it is, as the conversion would copy it, without making a Value of it (the
// common case of every row of a long result). False for the others.
bool scannedAsIs(sqlite3_stmt* statement, int column, const Target& target,
                 std::span<const Declared> declared) {
  const int type = sqlite3_column_type(statement, column);
  if (type != SQLITE_INTEGER && type != SQLITE_TEXT) return false;
  if (declaredOf(statement, column, declared) != Declared::plain) return false;
  if (type == SQLITE_INTEGER) {
    std::int64_t* const* integer = std::get_if<std::int64_t*>(&target);
    if (integer == nullptr) return false;
    **integer = sqlite3_column_int64(statement, column);
    return true;
  }
  std::string* const* text = std::get_if<std::string*>(&target);
  if (text == nullptr) return false;
  // The pointer first, then its size: asking in that order never converts twice.
  const unsigned char* bytes = sqlite3_column_text(statement, column);
  (*text)->assign(columnBytes(bytes, sqlite3_column_bytes(statement, column)));
  return true;
}

// The message is that of the connection's latest call, so this must run before anything else uses
// the connection.
Error stepError(const Connection& connection, int resultCode) {
  return Error::sqlite(resultCode, sqlite3_errmsg(connection.handle()));
}

void scanWith(sqlite3_stmt* statement, std::span<const Target> targets, std::span<const Declared> declared) {
  const int columns = sqlite3_column_count(statement);
  if (static_cast<std::size_t>(columns) != targets.size()) {
    throw Error(Error::Kind::conversion, fmt::format("sql: expected {} destination arguments in Scan, not {}",
                                                     columns, targets.size()));
  }
  for (int column = 0; column < columns; ++column) {
    if (scannedAsIs(statement, column, targets[static_cast<std::size_t>(column)], declared)) continue;
    const Value value = columnValue(statement, column, declared);
    const std::optional<std::string> failure =
        std::visit([&value](auto* target) { return convert(value, *target); },
                   targets[static_cast<std::size_t>(column)]);
    if (failure) {
      throw Error(Error::Kind::conversion,
                  fmt::format("sql: Scan error on column index {}, name \"{}\": {}", column,
                              sqlite3_column_name(statement, column), *failure));
    }
  }
}

}  // namespace

void scanRow(sqlite3_stmt* statement, std::span<const Target> targets) { scanWith(statement, targets, {}); }

Rows::Rows(ConnectionPool::Lease lease, sqlite3_stmt* statement) noexcept
    : lease_(std::move(lease)), statement_(statement) {}

// The source is left with a null statement, so its destructor does not reset the one that moved
// here.
Rows::Rows(Rows&& other) noexcept
    : lease_(std::move(other.lease_)),
      statement_(std::exchange(other.statement_, nullptr)),
      turn_(std::move(other.turn_)),
      started_(std::exchange(other.started_, false)),
      onRow_(std::exchange(other.onRow_, false)),
      rows_(std::exchange(other.rows_, 0)),
      declared_(std::move(other.declared_)),
      error_(std::move(other.error_)) {}

Rows::~Rows() { close(); }

void Rows::start() {
  started_ = true;
  const bool reads = sqlite3_stmt_readonly(statement_) != 0;
  if (!reads && !base::waitingAllowed()) throw base::WouldWait{};
  turn_ = reads ? lease_->readTurn() : lease_->writeTurn();
}

bool Rows::next() {
  if (statement_ == nullptr) return false;
  if (!started_) {
    try {
      start();
    } catch (const base::WouldWait&) {
      close();
      throw;
    }
  }
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) {
    if (++rows_ > base::kRowsWithoutWaiting && !base::waitingAllowed()) {
      close();
      throw base::WouldWait{};
    }
    onRow_ = true;
    return true;
  }
  if (rc != SQLITE_DONE) {
    if ((rc & 0xff) == SQLITE_BUSY && !base::waitingAllowed()) {
      close();
      throw base::WouldWait{};
    }
    error_.emplace(stepError(*lease_, rc));
    lease_->noteFailure(rc);
  }
  close();
  return false;
}

void Rows::scanInto(std::span<const Target> targets) {
  if (!onRow_) {
    throw Error(Error::Kind::other,
                statement_ != nullptr ? "sql: Scan called without calling Next" : "sql: Rows are closed");
  }
  if (declared_.empty()) {
    // Fixed for the rest of the result: the statement can only be prepared
    // anew by its first step.
    const int columns = sqlite3_column_count(statement_);
    for (int column = 0; column < columns; ++column) declared_.push_back(declaredOf(statement_, column));
  }
  scanWith(statement_, targets, declared_);
}

void Rows::close() noexcept {
  if (statement_ != nullptr) sqlite3_reset(statement_);
  statement_ = nullptr;
  onRow_ = false;
  lease_.release();
  // Only now is SQLite's own lock on the file given up.
  turn_.release();
}

Row::Row(Error error) noexcept : error_(std::move(error)) {}

Row::Row(ConnectionPool::Lease lease, sqlite3_stmt* statement, int stepResult, AccessOrder::Turn turn)
    : lease_(std::move(lease)), statement_(statement), turn_(std::move(turn)) {
  // Only a row keeps its resources for scan; an empty or failed result closes here and leaves just
  // the error.
  if (stepResult == SQLITE_ROW) return;
  if (stepResult == SQLITE_DONE) {
    error_.emplace(Error::Kind::noRow, "sql: no rows in result set");
  } else {
    error_.emplace(stepError(*lease_, stepResult));
    lease_->noteFailure(stepResult);
  }
  close();
}

Row::Row(Row&& other) noexcept
    : lease_(std::move(other.lease_)),
      statement_(std::exchange(other.statement_, nullptr)),
      turn_(std::move(other.turn_)),
      error_(std::move(other.error_)) {}

Row::~Row() { close(); }

void Row::scanInto(std::span<const Target> targets) {
  if (error_) throw *error_;
  if (statement_ == nullptr) throw Error(Error::Kind::other, "sql: the row has already been scanned");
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
    // A reset keeps the bound values, so clearing them is a separate step; it frees the copies
    // SQLite made of bound texts.
    sqlite3_clear_bindings(statement_);
  }
  statement_ = nullptr;
  lease_.release();
  turn_.release();
}

}  // namespace tally::store
