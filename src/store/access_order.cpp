#include "store/access_order.hpp"

#include "base/waiting.hpp"
#include "store/store_metrics.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace tally::store {
namespace {

// The orders this thread holds a turn on, once per turn.
thread_local std::vector<const AccessOrder*> held;

void noteHeld(const AccessOrder* order) { held.push_back(order); }

void noteReleased(const AccessOrder* order) noexcept {
  const auto it = std::find(held.rbegin(), held.rend(), order);
  if (it != held.rend()) held.erase(std::next(it).base());
}

double secondsSince(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

}  // namespace

AccessOrder::Turn::Turn(Turn&& other) noexcept
    : order_(std::exchange(other.order_, nullptr)), kind_(std::exchange(other.kind_, Kind::none)) {}

AccessOrder::Turn& AccessOrder::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    order_ = std::exchange(other.order_, nullptr);
    kind_ = std::exchange(other.kind_, Kind::none);
  }
  return *this;
}

AccessOrder::Turn::~Turn() { release(); }

void AccessOrder::Turn::release() noexcept {
  if (order_ != nullptr && kind_ != Kind::none) order_->unlock(kind_);
  order_ = nullptr;
  kind_ = Kind::none;
}

bool AccessOrder::heldHere() const noexcept {
  return std::find(held.begin(), held.end(), this) != held.end();
}

AccessOrder::Turn AccessOrder::read(Journal journal) {
  if (journal == Journal::wal || heldHere()) return {};
  base::MutexLock lock(mutex_);
  if (!readable()) {
    if (!base::waitingAllowed()) throw base::WouldWait{};
    const auto began = std::chrono::steady_clock::now();
    while (!readable()) changed_.wait(lock);
    storeMetrics().readTurnWaits.observe(secondsSince(began));
  }
  ++readers_;
  noteHeld(this);
  return Turn(this, Kind::shared);
}

AccessOrder::Turn AccessOrder::write() {
  if (heldHere()) return {};
  base::MutexLock lock(mutex_);
  if (!writable()) {
    if (!base::waitingAllowed()) throw base::WouldWait{};
    // For a while readers may still come: a wait of the writer costs less
    // than a pause of every reader, and more writes join its transaction
    // meanwhile. Then it goes before readers that come later.
    const auto began = std::chrono::steady_clock::now();
    const auto patience = base::ConditionVariable::Clock::now() + kWriterPatience;
    while (!writable() && changed_.waitUntil(lock, patience)) {
    }
    if (!writable()) {
      ++writersWaiting_;
      while (!writable()) changed_.wait(lock);
      --writersWaiting_;
    }
    storeMetrics().writeTurnWaits.observe(secondsSince(began));
  }
  writer_ = true;
  writing_.store(true, std::memory_order_release);
  noteHeld(this);
  return Turn(this, Kind::exclusive);
}

void AccessOrder::unlock(Kind kind) noexcept {
  {
    const base::MutexLock lock(mutex_);
    if (kind == Kind::exclusive) {
      writer_ = false;
      writing_.store(false, std::memory_order_release);
    } else {
      --readers_;
    }
  }
  noteReleased(this);
  // Readers wait for the writer and writers for the last reader: both kinds
  // may be waiting, and each decides for itself whether it is its turn.
  changed_.notifyAll();
}

}  // namespace tally::store
