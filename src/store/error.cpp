/*
 * Builds Error values and tells lock conflicts from other failures.
 */
#include "store/error.hpp"

#include <sqlite3.h>

namespace tally::store {

Error Error::sqlite(int code, const std::string& message) { return Error(Kind::sqlite, code, message); }

bool Error::busy() const noexcept {
  // A code counts only when the error came from SQLite.
  return kind_ == Kind::sqlite && (code() == SQLITE_BUSY || code() == SQLITE_LOCKED);
}

// Without a result code, the extended code is 0.
Error::Error(Kind kind, const std::string& message) : Error(kind, 0, message) {}

Error::Error(Kind kind, int extendedCode, const std::string& message)
    : std::runtime_error(message), kind_(kind), extendedCode_(extendedCode) {}

}  // namespace tally::store
