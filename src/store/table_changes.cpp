#include "store/table_changes.hpp"

#include "store/connection.hpp"
#include "store/error.hpp"

#include <sqlite3.h>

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

void TableChanges::checkForeignWrites() {
  const base::MutexLock lock(watchMutex_);
  if (watch_ == nullptr) {
    watch_ = std::make_unique<Connection>(path_, busyTimeoutMs_, order_);
    lastVersion_.reset();
  }
  sqlite3_stmt* pragma = watch_->statement("PRAGMA data_version");
  const AccessOrder::Turn turn = watch_->readTurn();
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
  // Before the first look, anything may have been written unseen.
  if (!lastVersion_ || version != *lastVersion_) changedEverything();
  lastVersion_ = version;
}

}  // namespace tally::store
