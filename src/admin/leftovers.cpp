/*
 * Finds and deletes the unfinished files of an interrupted run by matching names in the folder of
 * the file worked on. Each entry is stripped of SQLite's suffix and compared with the patterns of
 * one kind of run. A folder that cannot be opened or a file that cannot be deleted is passed over
 * silently, and only what was really removed is returned for the report.
 */
#include "leftovers.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace tally::admin {

namespace {

// The name without the suffix of SQLite's own files beside a database.
std::string_view withoutSidecar(std::string_view name) {
  for (const std::string_view suffix : {"-journal", "-wal", "-shm"}) {
    if (name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

// For base tally.db and kind migration, tally.db.v7-T.bak.partial-wal is first cut to
// tally.db.v7-T.bak.partial, which matches. The finished backup tally.db.v7-T.bak lacks the last
// suffix and is kept.
bool isLeftover(std::string_view name, const std::string& base, Leftovers kind) {
  const std::string_view copy = withoutSidecar(name);
  const auto partialStartingWith = [copy](const std::string& prefix) {
    return copy.size() > prefix.size() && copy.starts_with(prefix) && copy.ends_with(".bak.partial");
  };
  switch (kind) {
    case Leftovers::migration:
      return partialStartingWith(base + ".v");
    case Leftovers::restore:
      return copy == base + ".restoring" || partialStartingWith(base + ".before-restore-");
    case Leftovers::backup:
      return copy == base + ".partial";
  }
  return false;
}

}  // namespace

std::vector<std::filesystem::path> removeLeftovers(const std::filesystem::path& file, Leftovers kind) {
  // A bare file name has an empty parent path, which cannot be listed, so the current folder is
  // named instead.
  const std::filesystem::path folder =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const std::string base = file.filename().string();
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  // With an error code, a folder that cannot be opened gives an empty range instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!isLeftover(name, base, kind)) continue;
    std::error_code failed;
    // False covers both a failure and a file already gone, so the list holds only what this call
    // deleted.
    if (std::filesystem::remove(entry.path(), failed)) removed.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the report steady.
  std::sort(removed.begin(), removed.end());
  return removed;
}

void reportLeftovers(const std::vector<std::filesystem::path>& removed) {
  if (removed.empty()) return;
  std::string names;
  for (const auto& file : removed) names += (names.empty() ? "" : ", ") + file.string();
  fmt::print("removed {} (left by a run that was stopped midway)\n", names);
}

}  // namespace tally::admin
