/*
 * Builds a copy under a temporary name, and renames it only once it has passed its check and been
 * synced. The copy's connection closes before the check opens the file. Both handlers clear the
 * partial files before throwing.
 */
#include "store/backup.hpp"

#include "store/defaults.hpp"
#include "store/error.hpp"
#include "store/examine.hpp"
#include "store/file_sync.hpp"
#include "store/page_copy.hpp"
#include "store/private_file.hpp"

#include <system_error>

namespace tally::store {

void removeWithSidecars(const std::filesystem::path& file) noexcept {
  std::error_code ignored;
  // The empty suffix is the file itself; for data.db the others give data.db-journal, data.db-wal
  // and data.db-shm.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(file.string() + suffix, ignored);
  }
}

std::string checkIntegrity(const std::filesystem::path& file) { return examineDatabase(file).integrity; }

void backupDatabase(Connection& source, const std::filesystem::path& destination) {
  if (std::filesystem::exists(destination)) {
    throw Error(Error::Kind::other, destination.string() + " exists already");
  }
  const std::filesystem::path partial = destination.string() + ".partial";
  // Leftovers of an interrupted run must not be taken for this copy's content or journal.
  removeWithSidecars(partial);
  try {
    {
      makePrivateFile(partial);
      Connection copy(partial.string(), kBusyTimeoutMs);
      copyPages(source.handle(), copy.handle(), kBusyTimeoutMs);
      // Closing the last connection folds a write-ahead log into the file
      // and removes it: the copy stands alone, in the source's journal mode.
    }
    const std::string verdict = checkIntegrity(partial);
    if (verdict != "ok") throw Error(Error::Kind::other, "the copy fails its integrity check: " + verdict);
    syncFile(partial);
    std::filesystem::rename(partial, destination);
    syncFolder(folderOf(destination));
  } catch (const std::filesystem::filesystem_error& e) {
    removeWithSidecars(partial);
    // Filesystem failures become Error, the type callers expect.
    throw Error(Error::Kind::other, e.what());
  } catch (...) {
    removeWithSidecars(partial);
    throw;
  }
}

}  // namespace tally::store
