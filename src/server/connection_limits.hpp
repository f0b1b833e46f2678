#pragma once

#include "base/mutex.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tally::server {

// Counts the open connections, in all and for each client address, against
// their caps, and knows which of them are idle: those that have not sent a
// byte yet, and kept-alive ones between two requests.
//
// At a cap, the longest-idle connection within it (the client's own at the
// per-client cap, anyone's at the total) is closed to make room: an idle
// socket costs its client nothing to open again, and must not keep a client
// with a request out. Only when none is idle is the newcomer refused.
//
// Thread-safe; slots must not outlive the limits.
class ConnectionLimits {
 public:
  struct Caps {
    std::size_t total = 4096;
    std::size_t perClient = 512;
  };

  struct Entry;

  // One open connection, counted until it goes (or is closed to make room).
  // It starts idle.
  class Slot {
   public:
    Slot() = default;
    ~Slot();
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // How to close this connection when it is chosen to make room: called
    // once, on the admitting thread, outside the lock. False when it was
    // chosen already: the connection is to close at once.
    bool watch(std::function<void()> close);
    // A request begins. False when the connection was chosen to make room
    // meanwhile: it no longer counts and is to close without serving.
    bool busy();
    // The connection waits for its next request (or its first byte).
    void idle();
    // The connection no longer counts, as when the slot goes; for a
    // connection about to close, before its client can see it close.
    void release() noexcept;

   private:
    friend class ConnectionLimits;
    ConnectionLimits* limits_ = nullptr;
    std::unique_ptr<Entry> entry_;
  };

  enum class Refusal { none, perClient, total };

  struct Admission {
    std::optional<Slot> slot;  // empty when refused
    Refusal refusal = Refusal::none;
    bool closedIdle = false;  // an idle connection was closed to make room
  };

  explicit ConnectionLimits(Caps caps);
  ~ConnectionLimits();
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  const Caps& caps() const noexcept { return caps_; }

  // Counts a new connection of `client` (its address, or address group), or
  // says which cap refuses it.
  Admission admit(std::string_view client) TALLY_EXCLUDES(mutex_);

  // Closes every connection that is idle now, as if each were chosen to
  // make room (its slot no longer counts; a later busy() is refused). For a
  // stop: a connection that becomes idle afterwards must close by itself.
  // Gives how many there were.
  std::size_t closeIdle() TALLY_EXCLUDES(mutex_);

  std::size_t open() const TALLY_EXCLUDES(mutex_);
  std::size_t openFor(std::string_view client) const TALLY_EXCLUDES(mutex_);

 private:
  struct Client;
  // Idle connections in the order they became idle, oldest first, linked
  // through their entries: marking one idle or busy, as every request does,
  // allocates nothing.
  struct IdleList {
    Entry* first = nullptr;
    Entry* last = nullptr;
  };
  enum Which { all = 0, mine = 1 };

  static void append(IdleList& list, Entry& entry, Which which);
  static void unlink(IdleList& list, Entry& entry, Which which);
  // The entries and clients are guarded by mutex_ as well: these helpers
  // and the slots' functions touch them only with it held.
  void markIdleLocked(Entry& entry) TALLY_REQUIRES(mutex_);
  void markBusyLocked(Entry& entry) TALLY_REQUIRES(mutex_);
  // Takes the entry out of every count; gives its close action.
  std::function<void()> removeLocked(Entry& entry) TALLY_REQUIRES(mutex_);
  void release(Entry& entry) noexcept TALLY_EXCLUDES(mutex_);

  const Caps caps_;
  mutable base::Mutex mutex_;
  std::size_t open_ TALLY_GUARDED_BY(mutex_) = 0;
  IdleList idle_ TALLY_GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::unique_ptr<Client>> clients_ TALLY_GUARDED_BY(mutex_);
};

// The most connections that fit in `descriptorLimit` open files, leaving
// room for the database, the log and the server's own descriptors.
std::size_t connectionsWithin(std::size_t descriptorLimit);

}  // namespace tally::server
