#pragma once

#include <filesystem>
#include <string>

struct sqlite3;

namespace tally::store {

// What a database file holds, read without changing it: opened read-only as
// an immutable file (no journal or write-ahead log is made beside it), or,
// when a write-ahead log lies beside it already, read-only through that log.
struct FileFacts {
  std::string integrity;        // "ok", or the first problem "PRAGMA integrity_check" finds
  int schemaVersion = 0;        // "PRAGMA user_version"
  bool hasTallyTables = false;  // activities, history and users are all there
  std::string missingTable;     // the first of the three that is not, when one is not
  bool wal = false;             // the file's header asks for a write-ahead log
  // How the schema departs from what schemaVersion must hold (see
  // compareSchema), one line; empty when it holds just that, and when the
  // version is one this program does not know.
  std::string schemaDifference;
};

// A database file open read-only, as examineDatabase reads it. Throws Error
// when `file` is missing, is not a regular file or cannot be opened.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& file);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  sqlite3* handle() const noexcept { return handle_; }

 private:
  sqlite3* handle_ = nullptr;
};

// When a rollback journal lies beside `file` with a write a killed process
// left unfinished in it (a "hot" journal), opens the file read-write and
// reads its schema, so that SQLite rolls that write back, as the first
// reader of any connection that may write does: a read-only open cannot,
// and fails. Whether it rolled one back. Throws nothing: a file that cannot
// be opened so is left for examineDatabase to report.
bool rollBackUnfinishedWrite(const std::filesystem::path& file) noexcept;

// Throws Error when `file` is missing, cannot be read, is not an SQLite
// database, or is so damaged that its schema cannot be read.
FileFacts examineDatabase(const std::filesystem::path& file);

}  // namespace tally::store
