#pragma once

#include <filesystem>
#include <string>

namespace tally::testing {

// A fresh directory below the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The three tables of a version-0 file, from database/schema.sql: the SQL to
// run before a test's own rows, where the case is no hand-made table.
std::string versionZeroTables();

// A completion time that marks one write of a test that finds its writes
// by their time: write `n` (0 to 2^31) of group `group` (0 to 20), as an
// instant of the year 2000 + group (so in the past, which an admin may record),
// written as the service writes times. Distinct (group, n) give distinct
// texts; markerGroupPrefix(group) is what every time of the group starts with.
std::string markerTime(int group, long long n);
std::string markerGroupPrefix(int group);

// Creates (or opens) the SQLite file at `path` and runs `sql` on it.
void runSql(const std::filesystem::path& path, const std::string& sql);

// Writes bytes over the first page of `object` (a table or index of the
// SQLite file at `path`), where every read or write of it starts.
void damageFirstPage(const std::filesystem::path& path, const std::string& object);

// Writes `content` to `path`, creating parent directories.
void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);

}  // namespace tally::testing
