#pragma once

#include <filesystem>

namespace tally::store {

// Flushes `file`'s bytes, or the entries of the folder `folder` (a rename
// into it, a removal), to the disk. Throws Error with the path and the
// system's reason.
void syncFile(const std::filesystem::path& file);
void syncFolder(const std::filesystem::path& folder);

// The folder that holds `file` ("." for a bare name).
std::filesystem::path folderOf(const std::filesystem::path& file);

}  // namespace tally::store
