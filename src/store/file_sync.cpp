/*
 * Flushes files and folders through one shared routine that opens the path, calls fsync and closes
 * the descriptor again, turning a failed open or fsync into an Error.
 */
#include "store/file_sync.hpp"

#include "store/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tally::store {

namespace {

class Descriptor {
 public:
  Descriptor(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads errno, so call it straight after the failed call; in sync the descriptor closes only
// during unwinding, once the message is built.
[[noreturn]] void failWith(const std::filesystem::path& path, const char* doing) {
  throw Error(Error::Kind::other,
              std::string("cannot ") + doing + " " + path.string() + ": " + std::strerror(errno));
}

void sync(const std::filesystem::path& path, int flags) {
  const Descriptor fd(path, flags);
  if (fd.get() < 0) failWith(path, "open");
  if (::fsync(fd.get()) != 0) failWith(path, "flush");
}

}  // namespace

void syncFile(const std::filesystem::path& file) { sync(file, O_RDONLY); }

// O_DIRECTORY makes the open fail when the path is not a folder.
void syncFolder(const std::filesystem::path& folder) { sync(folder, O_RDONLY | O_DIRECTORY); }

std::filesystem::path folderOf(const std::filesystem::path& file) {
  const std::filesystem::path parent = file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace tally::store
