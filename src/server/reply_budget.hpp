#pragma once

#include "base/mutex.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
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
// closed budget refuses. Thread-safe. Tickets, client references and waits
// must not outlive the budget.
//
// What nothing waits for takes no lock that all threads share: the totals
// and each client's counts are atomic, and a reservation that fits is
// taken into them at once (ClientRef spares the look-up of the client's
// counts); the routes' estimates are read without a lock. While any wait is
// queued, every ticket goes through the queue under the budget's mutex, so
// that none overtakes a queued one.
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

  // Keeps one client address's counts for as long as it lives, so that its
  // requests reach them without a look-up: a connection holds one for its
  // peer. An empty one (made by default) refers to nobody.
  class ClientRef {
   public:
    ClientRef() = default;
    ~ClientRef();
    ClientRef(ClientRef&& other) noexcept;
    ClientRef& operator=(ClientRef&& other) noexcept;
    ClientRef(const ClientRef&) = delete;
    ClientRef& operator=(const ClientRef&) = delete;

    // The address it refers to; empty for an empty one.
    std::string_view key() const noexcept;

   private:
    friend class ReplyBudget;
    ReplyBudget* budget_ = nullptr;
    Client* client_ = nullptr;
  };

  ClientRef clientRef(std::string_view client);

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
  bool roomToRead(std::string_view client);
  bool roomToRead(const ClientRef& client) const;
  // The same, granted at once or queued.
  Wait askToRead(std::string_view client, std::function<void()> wake) TALLY_EXCLUDES(mutex_);
  // A ticket for a handler of `route`, granted at once or queued. It reserves `atLeast` bytes if that is more
  // than the estimate: a request with a body asks before it reads the body, with its length.
  Wait askToStart(std::string_view client, Route route, std::function<void()> wake, std::size_t atLeast = 0)
      TALLY_EXCLUDES(mutex_);

  // The outcome so far.
  Outcome outcome(const Wait& wait) const TALLY_EXCLUDES(mutex_);
  // A ticket decided at once while nobody waits: granted, or (queued) to
  // be asked for with askToStart; refused once closed. Allocates nothing
  // but the client's counts when they are new. A ClientRef given must not
  // be empty.
  struct Quick {
    Outcome outcome = Outcome::queued;
    Ticket ticket;
  };
  Quick tryStart(std::string_view client, Route route, std::size_t atLeast = 0) TALLY_EXCLUDES(mutex_);
  Quick tryStart(const ClientRef& client, Route route, std::size_t atLeast = 0) TALLY_EXCLUDES(mutex_);

  // Ends a wait: its outcome, and for a granted ticket the ticket. A wait
  // still queued leaves the queue and gives `queued`: it ran out of time.
  struct Settled {
    Outcome outcome = Outcome::queued;
    Ticket ticket;
  };
  Settled settle(const Wait& wait) TALLY_EXCLUDES(mutex_);

  // For the tests and the figures: the bytes held and reserved in all,
  // exact while no ticket changes.
  std::size_t held() const;
  std::size_t reserved() const;
  // For the tests: the client addresses whose counts are kept (those of a
  // ticket, a wait or a ClientRef).
  std::size_t TEST_clientCount() const;

  // Refuses every queued wait without waking it, and every later one: for
  // the server's shut-down, when no connection is left to wake.
  void close() TALLY_EXCLUDES(mutex_);

 private:
  struct Estimate;
  struct Shard;
  enum class Need { read, start };

  // The client's counts, found or made, with a reference taken for the caller.
  Client* refer(std::string_view key);
  // Lets go of a reference; the counts go with the last.
  static void unrefer(Client* client) noexcept;
  // The estimate of `route`, made on first use.
  Estimate& estimate(Route route);
  std::size_t reservation(Route route, std::size_t atLeast);
  bool readFits(const Client* client) const;
  // Takes `reservation` for `client` when it fits: granted, queued when it
  // does not (or `inTurn` is false and a wait is queued), refused once
  // closed. `inTurn`: the queue's own grant, which a queued wait does not
  // hold up.
  Outcome reserve(Client& client, std::size_t reservation, bool inTurn);
  Ticket ticketFor(Client& client, std::size_t reservation);
  Quick quickStart(Client& client, Route route, std::size_t atLeast) TALLY_EXCLUDES(mutex_);
  Wait ask(Need need, std::string_view client, Route route, std::size_t atLeast, std::function<void()> wake)
      TALLY_EXCLUDES(mutex_);
  // Grants or refuses what the queue now allows; gives the wakes to call
  // once the lock is let go.
  std::vector<std::function<void()>> pumpLocked() TALLY_REQUIRES(mutex_);
  // Pumps the queue if a wait is queued in `used` (a value of used_ read
  // after the change that may have made room).
  void pumpIfQueued(std::uint64_t used) TALLY_EXCLUDES(mutex_);
  static void wakeAll(std::vector<std::function<void()>> wakes);
  void built(Client& client, std::size_t reserved, std::size_t bytes, Route route) TALLY_EXCLUDES(mutex_);
  void released(Client* client, std::size_t reserved, std::size_t held) TALLY_EXCLUDES(mutex_);

  // used_ holds the bytes held and reserved in all, and two flags above them.
  static constexpr std::uint64_t kQueued = std::uint64_t{1} << 63;  // a wait is queued
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kBytes = kClosed - 1;
  static constexpr std::size_t kShards = 16;
  // What keeps counts that every thread changes apart from what they read.
  static constexpr std::size_t kCacheLine = 64;
  static constexpr std::size_t kEstimateBuckets = 64;

  const std::size_t total_;
  const std::size_t share_;
  const std::function<Clock::time_point()> now_;

  alignas(kCacheLine) std::atomic<std::uint64_t> used_{0};
  alignas(kCacheLine) std::atomic<std::size_t> held_{0};  // for the figures alone
  // The clients' counts, by the hash of their address.
  alignas(kCacheLine) std::unique_ptr<Shard[]> shards_;
  // Lists of estimates by the hash of their route, each read without a
  // lock and grown at its head, under estimatesMutex_; never shortened.
  std::array<std::atomic<Estimate*>, kEstimateBuckets> estimates_{};
  base::Mutex estimatesMutex_;
  std::vector<std::unique_ptr<Estimate>> ownedEstimates_ TALLY_GUARDED_BY(estimatesMutex_);

  // The waiters, and the clients they point to, are guarded by mutex_ as well.
  mutable base::Mutex mutex_;
  std::list<Wait> queue_ TALLY_GUARDED_BY(mutex_);
};

}  // namespace tally::server
