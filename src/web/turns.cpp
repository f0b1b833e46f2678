/*
 * Counts the turns given out under a mutex, and passes a returned turn to the first queued asker
 * or else lowers the count. Grants are called after the lock is dropped, since one may let its
 * Held go at once and so lock the mutex again.
 */
#include "web/turns.hpp"

#include <utility>

namespace tally::web {

Turns::Held& Turns::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void Turns::Held::release() noexcept {
  if (owner_ == nullptr) return;
  Turns* owner = owner_;
  owner_ = nullptr;
  owner->handBack();
}

// With a limit of zero every asker would queue and no release would ever come to grant one.
Turns::Turns(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

void Turns::take(Grant granted) {
  {
    const base::MutexLock lock(mutex_);
    if (held_ >= limit_ || !waiting_.empty()) {
      waiting_.push_back(std::move(granted));
      return;
    }
    ++held_;
  }
  granted(Held(this));
}

void Turns::handBack() noexcept {
  Grant next;
  {
    const base::MutexLock lock(mutex_);
    if (waiting_.empty()) {
      --held_;
      return;
    }
    // The turn passes straight to the first waiter: the count stays.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next(Held(this));
}

std::size_t Turns::held() const {
  const base::MutexLock lock(mutex_);
  return held_;
}

std::size_t Turns::waiting() const {
  const base::MutexLock lock(mutex_);
  return waiting_.size();
}

}  // namespace tally::web
