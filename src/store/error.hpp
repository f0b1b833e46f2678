#pragma once

#include <stdexcept>
#include <string>

namespace tally::store {

// The one failure type of the store. Callers branch on kind() (and for
// SQLite's failures on code()), never on what(), which is the text for the
// log line and the reply. No message quotes a value read from a column,
// since a row may hold a password.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    // A single-row query found no row.
    noRow,
    // The row does not fit its targets: another count of columns, or a
    // column that cannot be converted.
    conversion,
    // SQLite failed; code() and extendedCode() say how.
    sqlite,
    // The store's own checks (argument counts, a closed statement or
    // cursor), or a failure outside SQLite such as memory running out.
    other,
  };

  // A failure that SQLite reported with the (extended) result code `code`.
  static Error sqlite(int code, const std::string& message);

  // A failure of any other kind; its codes are 0.
  Error(Kind kind, const std::string& message);

  Kind kind() const noexcept { return kind_; }
  // SQLite's primary result code (SQLITE_BUSY, SQLITE_CANTOPEN, ...), or 0.
  int code() const noexcept { return extendedCode_ & 0xff; }
  // SQLite's extended result code (SQLITE_CONSTRAINT_UNIQUE, SQLITE_IOERR_READ, ...),
  // or 0; its low byte is code().
  int extendedCode() const noexcept { return extendedCode_; }
  // Whether SQLite gave up waiting for the file (SQLITE_BUSY or SQLITE_LOCKED):
  // the busy timeout has been waited out, and asking again waits as long.
  bool busy() const noexcept;

 private:
  Error(Kind kind, int extendedCode, const std::string& message);

  Kind kind_;
  int extendedCode_;
};

}  // namespace tally::store
