#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include "base/mutex.hpp"

namespace tally::web {

// A fixed number of turns at something costly (a whole-history reply), for
// requests that wait their turn rather than fail: beyond `limit` held at
// once, the askers queue and are granted in the order they asked. Nothing
// blocks a thread; a grant is a call. Thread-safe. The Turns must outlive
// every Held and every waiting asker.
class Turns {
 public:
  // A turn while it is held; letting go grants the first waiter, if any.
  class Held {
   public:
    Held() = default;
    ~Held() { release(); }
    Held(Held&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    explicit operator bool() const noexcept { return owner_ != nullptr; }
    void release() noexcept;

   private:
    friend class Turns;
    explicit Held(Turns* owner) noexcept : owner_(owner) {}
    Turns* owner_ = nullptr;
  };

  using Grant = std::function<void(Held)>;

  explicit Turns(std::size_t limit);
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Calls `granted` with a turn: here and now when one is free and nobody
  // waits, else later, on the thread that lets go of one. `granted` must not
  // throw; it should hand the turn on quickly (post it to its own thread).
  void take(Grant granted);

  std::size_t limit() const noexcept { return limit_; }
  std::size_t held() const;
  std::size_t waiting() const;

 private:
  void handBack() noexcept;

  const std::size_t limit_;
  mutable base::Mutex mutex_;
  std::size_t held_ TALLY_GUARDED_BY(mutex_) = 0;
  std::deque<Grant> waiting_ TALLY_GUARDED_BY(mutex_);
};

}  // namespace tally::web
