#pragma once

#include "base/mutex.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tally::server {

// Bounds the memory that replies hold while they wait to be sent.
//
// A reply is built whole and kept until the client has taken its last byte,
// so a client that does not read keeps it for as long as the write may take.
// The budget counts those bytes ("held"), in all and for each client address,
// and lets a request go on only while they leave room:
//
// - Reading a request waits while the held and reserved bytes fill the whole
//   budget, or the client's own held bytes fill its share (a quarter).
// - Starting a handler takes a Ticket. It reserves what the route's replies
//   took lately (the largest of the last one to two estimate periods, else
//   the last; a guess before the first), or the length of the request's body
//   if that is more: a request with a body takes its ticket before the body
//   is read, and keeps it for its handler. A ticket is granted while the
//   reservation fits in the budget and in the client's share (the client's
//   first always fits its share), or when nothing at all is held or
//   reserved, so that a reply bigger than the budget is still served, alone.
//   Tickets waiting for the budget are granted in the order they asked; one
//   that only waits for its client's share holds nobody else up.
//
// Waits end with a grant, or when the asker gives up (its deadline); only a
// closed budget refuses. Thread-safe. Tickets and waits must not outlive
// the budget.
class ReplyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // What the estimates are kept for: a route, or nullptr for requests without one.
  using Route = const void*;

  static constexpr std::size_t kClientShare = 4;  // a client address may hold 1/kClientShare
  static constexpr std::chrono::seconds kEstimatePeriod{60};

  explicit ReplyBudget(std::size_t total, std::function<Clock::time_point()> now = Clock::now);
  ~ReplyBudget();
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  std::size_t total() const noexcept { return total_; }
  std::size_t clientShare() const noexcept { return share_; }

  struct Client;
  struct Waiter;

  // One handler's claim: the reservation while it runs, then the bytes of
  // its reply until the ticket goes (once the reply has been written, or
  // has failed to be). An empty ticket claims nothing.
  class Ticket {
   public:
    Ticket() = default;
    ~Ticket();
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    explicit operator bool() const noexcept { return budget_ != nullptr; }
    // The reply of `route` is built: its `bytes` are held instead of the
    // reservation, and they set the route's estimate.
    void built(std::size_t bytes, Route route);

   private:
    friend class ReplyBudget;
    void release() noexcept;

    ReplyBudget* budget_ = nullptr;
    Client* client_ = nullptr;
    std::size_t reserved_ = 0;
    std::size_t held_ = 0;
  };

  enum class Outcome { queued, granted, refused };

  // A request's place in the queue, shared between the budget and the
  // connection that waits. `wake` is called once, on whatever thread decides
  // it and outside the budget's lock, when a queued wait is granted or
  // refused; it must only hand the news to the waiting connection.
  using Wait = std::shared_ptr<Waiter>;

  // Whether a request of `client` may be read now (no queueing).
  bool roomToRead(std::string_view client) TALLY_EXCLUDES(mutex_);
  // The same, granted at once or queued.
  Wait askToRead(std::string_view client, std::function<void()> wake) TALLY_EXCLUDES(mutex_);
  // A ticket for a handler of `route`, granted at once or queued. It reserves `atLeast` bytes if that is more
  // than the estimate: a request with a body asks before it reads the body, with its length.
  Wait askToStart(std::string_view client, Route route, std::function<void()> wake, std::size_t atLeast = 0)
      TALLY_EXCLUDES(mutex_);

  // The outcome so far.
  Outcome outcome(const Wait& wait) const TALLY_EXCLUDES(mutex_);
  // A ticket decided at once while nobody waits: granted, or (queued) to
  // be asked for with askToStart; refused once closed. Allocates nothing.
  struct Quick {
    Outcome outcome = Outcome::queued;
    Ticket ticket;
  };
  Quick tryStart(std::string_view client, Route route, std::size_t atLeast = 0) TALLY_EXCLUDES(mutex_);

  // Ends a wait: its outcome, and for a granted ticket the ticket. A wait
  // still queued leaves the queue and gives `queued`: it ran out of time.
  struct Settled {
    Outcome outcome = Outcome::queued;
    Ticket ticket;
  };
  Settled settle(const Wait& wait) TALLY_EXCLUDES(mutex_);

  // For the tests and the figures: the bytes held and reserved in all.
  std::size_t held() const TALLY_EXCLUDES(mutex_);
  std::size_t reserved() const TALLY_EXCLUDES(mutex_);

  // Refuses every queued wait without waking it, and every later one: for
  // the server's shut-down, when no connection is left to wake.
  void close() TALLY_EXCLUDES(mutex_);

 private:
  struct Estimate;
  enum class Need { read, start };

  // The clients, estimates and waiters are guarded by mutex_ as well:
  // these helpers and the public functions touch them only with it held.
  Client* clientLocked(std::string_view key) TALLY_REQUIRES(mutex_);
  void dropClientLocked(Client* client) TALLY_REQUIRES(mutex_);
  Estimate& estimateLocked(Route route) TALLY_REQUIRES(mutex_);
  bool readFitsLocked(const Client& client) const TALLY_REQUIRES(mutex_);
  // For a ticket: granted, or (queued) not yet.
  Outcome startFitsLocked(const Client& client, std::size_t reservation) const TALLY_REQUIRES(mutex_);
  Ticket grantLocked(Client* client, std::size_t reservation) TALLY_REQUIRES(mutex_);
  Wait ask(Need need, std::string_view client, Route route, std::size_t atLeast, std::function<void()> wake)
      TALLY_EXCLUDES(mutex_);
  // Grants or refuses what the queue now allows; gives the wakes to call
  // once the lock is let go.
  std::vector<std::function<void()>> pumpLocked() TALLY_REQUIRES(mutex_);
  static void wakeAll(std::vector<std::function<void()>> wakes);
  // A ticket lets go of `reserved` and `held` bytes; with `built`, it goes
  // on holding `builtBytes` of `route` instead.
  void released(Client* client, std::size_t reserved, std::size_t held, bool built, std::size_t builtBytes,
                Route route) TALLY_EXCLUDES(mutex_);

  const std::size_t total_;
  const std::size_t share_;
  const std::function<Clock::time_point()> now_;

  mutable base::Mutex mutex_;
  std::size_t held_ TALLY_GUARDED_BY(mutex_) = 0;
  std::size_t reserved_ TALLY_GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, std::unique_ptr<Client>> clients_ TALLY_GUARDED_BY(mutex_);
  std::unordered_map<Route, std::unique_ptr<Estimate>> estimates_ TALLY_GUARDED_BY(mutex_);
  std::list<Wait> queue_ TALLY_GUARDED_BY(mutex_);
  bool closed_ TALLY_GUARDED_BY(mutex_) = false;
};

}  // namespace tally::server
