#include "store/table_changes.hpp"

#include "base/waiting.hpp"
#include "store/connection.hpp"
#include "store/error.hpp"
#include "store/file_replaced.hpp"
#include "store/store_metrics.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <utility>

namespace tally::store {

TableChanges::TableChanges(std::string path, int busyTimeoutMs, AccessOrder* order) noexcept
    : path_(std::move(path)), busyTimeoutMs_(busyTimeoutMs), order_(order) {}

TableChanges::~TableChanges() = default;

std::size_t TableChanges::slotOf(std::string_view table) {
  const base::MutexLock lock(mutex_);
  for (std::size_t slot = 0; slot < names_.size(); ++slot) {
    if (names_[slot] == table) return slot;
  }
  if (names_.size() == kSlots - 1) return kSlots - 1;
  names_.emplace_back(table);
  return names_.size() - 1;
}

TableChanges::Count TableChanges::count(std::size_t slot) const noexcept {
  // Both only grow, so their sum moves whenever either does.
  return tables_[slot].load(std::memory_order_acquire) + everything_.load(std::memory_order_acquire);
}

void TableChanges::committed(std::uint64_t slots) noexcept {
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if ((slots >> slot & 1U) != 0) tables_[slot].fetch_add(1, std::memory_order_acq_rel);
  }
}

void TableChanges::changedEverything() noexcept { everything_.fetch_add(1, std::memory_order_acq_rel); }

namespace {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The file at `path`, or nothing when there is none.
std::optional<FileIdentity> fileAt(const std::string& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

void TableChanges::checkForeignWrites() {
  const base::MutexLock lock(watchMutex_);
  watchFileInPlace();
  const AccessOrder::Turn turn = watch_->readTurn();
  readVersion();
}

void TableChanges::watchFileInPlace() {
  if (watch_ != nullptr && !fileReplaced(*watch_)) return;
  rollbackFile_.store(nullptr, std::memory_order_release);
  if (watch_ != nullptr) retired_.push_back(std::move(watch_));
  watchedInode_.store(0, std::memory_order_relaxed);
  watch_ = std::make_unique<Connection>(path_, busyTimeoutMs_, order_);
  lastVersion_.reset();
  // Whatever was read before came from another file, or was never watched.
  movedByAnother();
  // Named after the open: a file put in place between the two is found
  // replaced at the next batch, and looked at again.
  const std::optional<FileIdentity> opened = fileAt(path_);
  watchedDevice_.store(opened ? opened->device : 0, std::memory_order_relaxed);
  watchedInode_.store(opened ? opened->inode : 0, std::memory_order_relaxed);
}

void TableChanges::readVersion() {
  sqlite3_stmt* pragma = watch_->statement("PRAGMA data_version");
  const int rc = sqlite3_step(pragma);
  if (rc != SQLITE_ROW) {
    // Nothing was seen, and the last version seen stays for the next look to
    // compare with. A connection unfit for reuse is opened afresh, and the
    // versions of the new one start a look of their own.
    watch_->noteFailure(rc);
    const std::unique_ptr<Connection> failed = watch_->reusable() ? nullptr : std::move(watch_);
    (failed != nullptr ? *failed : *watch_).fail(rc);
  }
  const std::int64_t version = sqlite3_column_int64(pragma, 0);
  sqlite3_reset(pragma);
  const std::optional<std::int64_t> elsewhere = commitsElsewhere();
  const bool onlyHere = elsewhere && lastElsewhere_ && *elsewhere == *lastElsewhere_;
  // Before the first look, anything may have been written unseen.
  if (!lastVersion_ || (version != *lastVersion_ && !onlyHere)) movedByAnother();
  lastVersion_ = version;
  lastElsewhere_ = elsewhere;
}

std::optional<std::int64_t> TableChanges::commitsElsewhere() {
  if (watch_->journal() != Journal::rollback) return std::nullopt;
  // This process's commits first: one published after the counter was read
  // would hide another's commit, one published before it only costs a move.
  const std::uint64_t here = commitsHere_.load(std::memory_order_acquire);
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(watch_->handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return std::nullopt;
  }
  // The file change counter: 4 bytes, big-endian, at offset 24 of the header.
  unsigned char bytes[4] = {};
  if (file->pMethods->xRead(file, bytes, sizeof bytes, 24) != SQLITE_OK) return std::nullopt;
  const std::uint32_t counter = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  return static_cast<std::int64_t>(counter) - static_cast<std::int64_t>(here);
}

void TableChanges::movedByAnother() noexcept {
  changedEverything();
  storeMetrics().foreignWrites.add();
}

bool TableChanges::lockedByAnother() const noexcept {
  sqlite3_file* file = rollbackFile_.load(std::memory_order_acquire);
  if (file == nullptr || file->pMethods == nullptr) return false;
  // Any connection's write lock, this process's own included: those come
  // with a writer's turn (a write of this process alone holds the file then).
  int reserved = 0;
  if (file->pMethods->xCheckReservedLock(file, &reserved) != SQLITE_OK) return true;
  return reserved != 0 && (order_ == nullptr || !order_->writerHolds());
}

void TableChanges::lookAtBatch() noexcept {
  const std::optional<FileIdentity> file = fileAt(path_);
  if (!file) {
    // Nothing to read, nor to answer from: the next read fails as it should.
    movedByAnother();
    return;
  }
  const bool watched = watchedInode_.load(std::memory_order_relaxed) == file->inode &&
                       watchedDevice_.load(std::memory_order_relaxed) == file->device;
  if (watched && lockedByAnother()) movedByAnother();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = lastLook_.load(std::memory_order_relaxed);
  if (watched) {
    if (last != 0 && now - last < std::chrono::nanoseconds(kLookEvery).count()) return;
    // One thread looks; the others go on with the look it makes.
    if (!lastLook_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  } else {
    // Another file at the path, or none watched yet: looked at now.
    lastLook_.store(now, std::memory_order_relaxed);
  }
  lookAtVersion(file->device, file->inode);
}

void TableChanges::lookAtVersion(std::uint64_t device, std::uint64_t inode) noexcept {
  const base::NoWaiting onAnIoThread;
  try {
    const base::MutexLock lock(watchMutex_);
    if (watchedInode_.load(std::memory_order_relaxed) != inode ||
        watchedDevice_.load(std::memory_order_relaxed) != device) {
      watchFileInPlace();
    }
    AccessOrder::Turn turn;
    try {
      turn = watch_->readTurn();
    } catch (const base::WouldWait&) {
      // A write of this process is under way or waiting for its turn.
      if (Connection::heldUpByAnotherWithin(kHeldUpRecently)) movedByAnother();
      return;
    }
    readVersion();
    if (rollbackFile_.load(std::memory_order_relaxed) == nullptr && watch_->journal() == Journal::rollback) {
      sqlite3_file* held = nullptr;
      if (sqlite3_file_control(watch_->handle(), "main", SQLITE_FCNTL_FILE_POINTER, &held) == SQLITE_OK) {
        rollbackFile_.store(held, std::memory_order_release);
      }
    }
  } catch (...) {
    // Locked by another process (WouldWait), unreadable, out of memory:
    // unknown, so changed.
    movedByAnother();
  }
}

}  // namespace tally::store
