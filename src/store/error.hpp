#pragma once

#include <stdexcept>
#include <string>

namespace tally::store {

// The one failure type of the store. `code()` is SQLite's primary result code
// (SQLITE_BUSY, SQLITE_CANTOPEN, ...), or 0 when the failure is the store's own,
// such as a row that cannot be converted into its targets.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message);

  int code() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace tally::store
