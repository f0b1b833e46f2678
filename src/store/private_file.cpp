#include "store/private_file.hpp"

#include "store/error.hpp"
#include "store/file_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tally::store {

namespace {

[[noreturn]] void failWith(const std::filesystem::path& file, const char* step) {
  throw Error(Error::Kind::other, file.string() + ": " + step + ": " + std::strerror(errno));
}

// The descriptor of a file made here, closed when it goes.
class Made {
 public:
  explicit Made(int fd) noexcept : fd_(fd) {}
  ~Made() {
    if (fd_ >= 0) ::close(fd_);
  }
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// Tried only: a refusal leaves the file as it is.
void giveTo(int fd, uid_t user, gid_t group) noexcept {
  const bool given = ::fchown(fd, user, group) == 0;
  static_cast<void>(given);
}

}  // namespace

mode_t privateModeIn(const std::filesystem::path& folder) {
  struct stat facts {};
  if (::stat(folder.c_str(), &facts) != 0) return 0600;
  const bool closedToOthers = (facts.st_mode & S_IRWXO) == 0;
  const bool openToGroup = (facts.st_mode & (S_IRGRP | S_IXGRP)) != 0;
  return closedToOthers && openToGroup ? 0640 : 0600;
}

void makePrivateFile(const std::filesystem::path& file, const std::filesystem::path& like) {
  const std::filesystem::path folder = folderOf(file);
  const mode_t mode = privateModeIn(folder);
  const Made made(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (made.fd() < 0) failWith(file, "create");
  // The umask may have taken bits away, and a mode must be exact either way.
  if (::fchmod(made.fd(), mode) != 0) failWith(file, "chmod");
  // Only root may give a file away, and a member only to its own groups:
  // where this process may not, the file stays its own, which it can read.
  struct stat facts {};
  if (!like.empty() && ::stat(like.c_str(), &facts) == 0) {
    giveTo(made.fd(), static_cast<uid_t>(-1), facts.st_gid);
    giveTo(made.fd(), facts.st_uid, static_cast<gid_t>(-1));
  } else if (mode == 0640 && ::stat(folder.c_str(), &facts) == 0) {
    giveTo(made.fd(), static_cast<uid_t>(-1), facts.st_gid);
  }
}

}  // namespace tally::store
