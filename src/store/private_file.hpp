#pragma once

#include <sys/types.h>
#include <filesystem>

namespace tally::store {

// The database holds password hashes and session digests: its files are
// not for every local user, whatever the umask. A file is 0600, or 0640
// with the folder's group when the folder is closed to others and open to
// its group (as the package makes /var/lib/tally: the service's user and
// group, 0750), so that the group the folder was made for may read it too.
// SQLite gives the journal, write-ahead log and index it makes beside a
// database the database's own mode, and as root their owner.
mode_t privateModeIn(const std::filesystem::path& folder);

// Makes `file` empty with the mode privateModeIn() gives for its folder (the
// folder's group with 0640), for SQLite to open as a new database; owned as
// `like` is, when given and this process may (root restoring the service's
// file keeps it the service's). Throws Error with the path and the system's
// reason, also when `file` exists.
void makePrivateFile(const std::filesystem::path& file, const std::filesystem::path& like = {});

}  // namespace tally::store
