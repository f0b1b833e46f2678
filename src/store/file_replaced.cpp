/*
 * Reduces SQLite's own has-moved check to a yes or no, on which a committed write is either
 * confirmed or reported as not stored.
 */
#include "store/file_replaced.hpp"

#include "store/error.hpp"

#include <sqlite3.h>

namespace tally::store {

bool fileReplaced(const Connection& connection) noexcept {
  int moved = 0;
  // A file control that fails counts as not replaced.
  return sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

void requireFileInPlace(Connection& connection) {
  connection.publishCommitted();
  if (!fileReplaced(connection)) return;
  connection.discard();
  throw Error(
      Error::Kind::other,
      "the database file was replaced (a backup restored) while this was written: nothing was stored");
}

}  // namespace tally::store
