#include "server/reply_budget.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tally::server {

namespace {

// What a route reserves before any of its replies was built: a guess, which
// the first reply corrects, of the size of an ordinary reply.
constexpr std::size_t kFirstEstimate = 64 * 1024;

}  // namespace

// A client address's counts. `key` and `shard` never change; the counts
// are changed by whoever holds a reference (`users`), without a lock.
struct ReplyBudget::Client {
  std::string key;
  Shard* shard = nullptr;
  // On a cache line of their own: the counts change with every request,
  // the key is read with every request.
  alignas(kCacheLine) std::atomic<std::size_t> used{0};  // held and reserved
  std::atomic<std::size_t> held{0};
  // References: tickets, waits and ClientRefs. A count that leaves 1 drops
  // to 0 only with the shard's mutex held, and it rises from 0 only there.
  std::atomic<std::size_t> users{0};
};

struct ReplyBudget::Shard {
  base::Mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<Client>> clients TALLY_GUARDED_BY(mutex);
};

// The largest reply of the current period and of the one before; once a
// route has been quiet for both, the last size it built. Read and added to
// without a lock; a period's end is rolled over by one thread at a time,
// and an estimate read or added to meanwhile counts for either period.
struct ReplyBudget::Estimate {
  Estimate(Route r, Estimate* n, Clock::time_point now)
      : route(r), next(n), periodStart(now.time_since_epoch().count()) {}

  const Route route;
  Estimate* const next;  // in its bucket's list
  base::Mutex rolling;
  std::atomic<Clock::rep> periodStart;
  // The largest reply of a period plus one; 0 while it has none.
  std::atomic<std::size_t> current{0};
  std::atomic<std::size_t> previous{0};
  std::atomic<std::size_t> last{kFirstEstimate};

  void roll(Clock::time_point now) {
    const auto start = [this] { return Clock::time_point(Clock::duration(periodStart.load())); };
    if (now - start() < kEstimatePeriod) return;
    const base::MutexLock lock(rolling);
    if (now - start() < kEstimatePeriod) return;
    const bool oneQuiet = now - start() < 2 * kEstimatePeriod;
    const std::size_t ended = current.exchange(0);
    previous.store(oneQuiet ? ended : 0);
    periodStart.store(now.time_since_epoch().count());
  }
  std::size_t value() const {
    const std::size_t seen = std::max(current.load(), previous.load());
    return seen == 0 ? last.load() : seen - 1;
  }
  void add(std::size_t bytes) {
    std::size_t largest = current.load();
    while (largest < bytes + 1 && !current.compare_exchange_weak(largest, bytes + 1)) {
    }
    // Most replies of a route are the size of the one before: no store.
    if (last.load() != bytes) last.store(bytes);
  }
};

// `client` and `position` are valid only while `queued` is true; granting, settling and closing
// each clear the flag and the client pointer together.
struct ReplyBudget::Waiter {
  Need need = Need::read;
  Client* client = nullptr;
  Route route = nullptr;
  std::size_t atLeast = 0;
  std::function<void()> wake;
  Outcome outcome = Outcome::queued;
  Ticket ticket;
  bool queued = false;
  std::list<Wait>::iterator position;
};

ReplyBudget::ReplyBudget(std::size_t total, std::function<Clock::time_point()> now)
    : total_(std::max<std::size_t>(total, 1)),
      share_(std::max<std::size_t>(total_ / kClientShare, 1)),
      now_(std::move(now)),
      shards_(std::make_unique<Shard[]>(kShards)) {}

// Defined here, where Client, Estimate and Waiter are complete types, as destroying the maps'
// unique_ptrs requires.
ReplyBudget::~ReplyBudget() = default;

// ---------------------------------------------------------------------------
// Client references and tickets

ReplyBudget::ClientRef::~ClientRef() {
  if (client_ != nullptr) unrefer(client_);
}

ReplyBudget::ClientRef::ClientRef(ClientRef&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), client_(std::exchange(other.client_, nullptr)) {}

ReplyBudget::ClientRef& ReplyBudget::ClientRef::operator=(ClientRef&& other) noexcept {
  if (this != &other) {
    if (client_ != nullptr) unrefer(client_);
    budget_ = std::exchange(other.budget_, nullptr);
    client_ = std::exchange(other.client_, nullptr);
  }
  return *this;
}

std::string_view ReplyBudget::ClientRef::key() const noexcept {
  return client_ != nullptr ? std::string_view(client_->key) : std::string_view();
}

ReplyBudget::ClientRef ReplyBudget::clientRef(std::string_view client) {
  ClientRef ref;
  ref.budget_ = this;
  ref.client_ = refer(client);
  return ref;
}

ReplyBudget::Ticket::~Ticket() { release(); }

ReplyBudget::Ticket::Ticket(Ticket&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      client_(std::exchange(other.client_, nullptr)),
      reserved_(std::exchange(other.reserved_, 0)),
      held_(std::exchange(other.held_, 0)) {}

ReplyBudget::Ticket& ReplyBudget::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The old claim goes back first; overwriting the fields would leave its bytes counted for
    // good.
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    client_ = std::exchange(other.client_, nullptr);
    reserved_ = std::exchange(other.reserved_, 0);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

void ReplyBudget::Ticket::built(std::size_t bytes, Route route) {
  if (budget_ == nullptr) return;
  budget_->built(*client_, std::exchange(reserved_, 0), bytes, route);
  held_ += bytes;
}

void ReplyBudget::Ticket::release() noexcept {
  if (budget_ == nullptr) return;
  std::exchange(budget_, nullptr)
      ->released(std::exchange(client_, nullptr), std::exchange(reserved_, 0), std::exchange(held_, 0));
}

// ---------------------------------------------------------------------------
// Asking

bool ReplyBudget::roomToRead(std::string_view key) {
  Shard& shard = shards_[std::hash<std::string_view>{}(key) % kShards];
  const base::MutexLock lock(shard.mutex);
  const auto found = shard.clients.find(std::string(key));
  return readFits(found != shard.clients.end() ? found->second.get() : nullptr);
}

bool ReplyBudget::roomToRead(const ClientRef& client) const { return readFits(client.client_); }

ReplyBudget::Wait ReplyBudget::askToRead(std::string_view client, std::function<void()> wake) {
  return ask(Need::read, client, nullptr, 0, std::move(wake));
}

ReplyBudget::Wait ReplyBudget::askToStart(std::string_view client, Route route, std::function<void()> wake,
                                          std::size_t atLeast) {
  return ask(Need::start, client, route, atLeast, std::move(wake));
}

ReplyBudget::Wait ReplyBudget::ask(Need need, std::string_view key, Route route, std::size_t atLeast,
                                   std::function<void()> wake) {
  auto wait = std::make_shared<Waiter>();
  wait->need = need;
  wait->route = route;
  wait->atLeast = atLeast;
  std::vector<std::function<void()>> wakes;
  {
    const base::MutexLock lock(mutex_);
    if ((used_.load() & kClosed) != 0) {
      wait->outcome = Outcome::refused;
      return wait;
    }
    wait->client = refer(key);
    wait->queued = true;
    wait->position = queue_.insert(queue_.end(), wait);
    // Flagged before the queue looks at the counts: a ticket let go after
    // this sees the flag and pumps, one let go before has made its room.
    if (queue_.size() == 1) used_.fetch_or(kQueued);
    // The newcomer is decided in its turn, behind those already waiting;
    // without a wake of its own yet, since its asker is not waiting so far.
    wakes = pumpLocked();
    if (wait->queued) wait->wake = std::move(wake);
  }
  wakeAll(std::move(wakes));
  return wait;
}

ReplyBudget::Quick ReplyBudget::tryStart(std::string_view key, Route route, std::size_t atLeast) {
  const std::uint64_t used = used_.load();
  if ((used & (kQueued | kClosed)) != 0)
    return {(used & kClosed) != 0 ? Outcome::refused : Outcome::queued, {}};
  ClientRef client = clientRef(key);
  return quickStart(*client.client_, route, atLeast);
}

ReplyBudget::Quick ReplyBudget::tryStart(const ClientRef& client, Route route, std::size_t atLeast) {
  return quickStart(*client.client_, route, atLeast);
}

ReplyBudget::Quick ReplyBudget::quickStart(Client& client, Route route, std::size_t atLeast) {
  Quick quick;
  const std::size_t reservation = this->reservation(route, atLeast);
  quick.outcome = reserve(client, reservation, false);
  if (quick.outcome == Outcome::granted) quick.ticket = ticketFor(client, reservation);
  return quick;
}

ReplyBudget::Outcome ReplyBudget::outcome(const Wait& wait) const {
  const base::MutexLock lock(mutex_);
  return wait->outcome;
}

ReplyBudget::Settled ReplyBudget::settle(const Wait& wait) {
  const base::MutexLock lock(mutex_);
  Settled settled;
  if (wait->queued) {
    queue_.erase(wait->position);
    if (queue_.empty()) used_.fetch_and(~kQueued);
    wait->queued = false;
    unrefer(std::exchange(wait->client, nullptr));
    return settled;
  }
  settled.outcome = wait->outcome;
  settled.ticket = std::move(wait->ticket);
  return settled;
}

// ---------------------------------------------------------------------------
// The rules

bool ReplyBudget::readFits(const Client* client) const {
  return (used_.load() & kBytes) < total_ && (client == nullptr || client->held.load() < share_);
}

std::size_t ReplyBudget::reservation(Route route, std::size_t atLeast) {
  const Clock::time_point now = now_();
  Estimate& estimate = this->estimate(route);
  estimate.roll(now);
  return std::max(estimate.value(), atLeast);
}

ReplyBudget::Outcome ReplyBudget::reserve(Client& client, std::size_t reservation, bool inTurn) {
  std::size_t mine = client.used.load();
  do {
    if (mine != 0 && mine + reservation > share_) return Outcome::queued;
  } while (!client.used.compare_exchange_weak(mine, mine + reservation));
  std::uint64_t used = used_.load();
  Outcome outcome = Outcome::granted;
  for (;;) {
    const std::uint64_t all = used & kBytes;
    if ((used & kClosed) != 0) {
      outcome = Outcome::refused;
    } else if ((!inTurn && (used & kQueued) != 0) || (all != 0 && all + reservation > total_)) {
      outcome = Outcome::queued;
    } else if (used_.compare_exchange_weak(used, used + reservation)) {
      return Outcome::granted;
    } else {
      continue;
    }
    break;
  }
  // The client's part goes back; the room it took for a moment may be what
  // a queued wait of the same client looks for.
  client.used.fetch_sub(reservation);
  if (!inTurn) pumpIfQueued(used_.load());
  return outcome;
}

ReplyBudget::Ticket ReplyBudget::ticketFor(Client& client, std::size_t reservation) {
  Ticket ticket;
  ticket.budget_ = this;
  ticket.client_ = &client;
  ticket.reserved_ = reservation;
  client.users.fetch_add(1);
  return ticket;
}

std::vector<std::function<void()>> ReplyBudget::pumpLocked() {
  std::vector<std::function<void()>> wakes;
  bool blockedAhead = false;  // a ticket waits for the budget itself: those behind it keep their turn
  for (auto it = queue_.begin(); it != queue_.end();) {
    const Wait& wait = *it;
    Client* client = wait->client;
    Outcome outcome = Outcome::queued;
    if (wait->need == Need::read) {
      if (readFits(client)) outcome = Outcome::granted;
    } else if (!blockedAhead) {
      const std::size_t reservation = this->reservation(wait->route, wait->atLeast);
      outcome = reserve(*client, reservation, true);
      if (outcome == Outcome::granted) wait->ticket = ticketFor(*client, reservation);
      const std::uint64_t all = used_.load() & kBytes;
      blockedAhead = outcome == Outcome::queued && all != 0 && all + reservation > total_;
    }
    if (outcome == Outcome::queued) {
      ++it;
      continue;
    }
    wait->outcome = outcome;
    wait->queued = false;
    wakes.push_back(std::move(wait->wake));
    unrefer(std::exchange(wait->client, nullptr));
    it = queue_.erase(it);
  }
  if (queue_.empty()) used_.fetch_and(~kQueued);
  return wakes;
}

void ReplyBudget::pumpIfQueued(std::uint64_t used) {
  if ((used & kQueued) == 0) return;
  std::vector<std::function<void()>> wakes;
  {
    const base::MutexLock lock(mutex_);
    if (!queue_.empty()) wakes = pumpLocked();
  }
  wakeAll(std::move(wakes));
}

void ReplyBudget::wakeAll(std::vector<std::function<void()>> wakes) {
  for (auto& wake : wakes) {
    // Empty for a newcomer that its own ask granted.
    if (wake) wake();
  }
}

void ReplyBudget::built(Client& client, std::size_t reserved, std::size_t bytes, Route route) {
  // The estimate first: a queued ticket of the route may fit now.
  Estimate& estimate = this->estimate(route);
  estimate.roll(now_());
  estimate.add(bytes);
  client.held.fetch_add(bytes);
  held_.fetch_add(bytes);
  std::uint64_t used = 0;
  if (bytes >= reserved) {
    client.used.fetch_add(bytes - reserved);
    used = used_.fetch_add(bytes - reserved);
  } else {
    client.used.fetch_sub(reserved - bytes);
    used = used_.fetch_sub(reserved - bytes);
  }
  pumpIfQueued(used);
}

void ReplyBudget::released(Client* client, std::size_t reserved, std::size_t held) {
  client->held.fetch_sub(held);
  client->used.fetch_sub(reserved + held);
  held_.fetch_sub(held);
  pumpIfQueued(used_.fetch_sub(reserved + held));
  unrefer(client);
}

// ---------------------------------------------------------------------------
// Clients and estimates

ReplyBudget::Client* ReplyBudget::refer(std::string_view key) {
  Shard& shard = shards_[std::hash<std::string_view>{}(key) % kShards];
  const base::MutexLock lock(shard.mutex);
  auto& client = shard.clients[std::string(key)];
  if (!client) {
    client = std::make_unique<Client>();
    client->key = std::string(key);
    client->shard = &shard;
  }
  client->users.fetch_add(1);
  return client.get();
}

void ReplyBudget::unrefer(Client* client) noexcept {
  // While others refer to it too, no one can make it go: no lock.
  std::size_t users = client->users.load();
  while (users > 1) {
    if (client->users.compare_exchange_weak(users, users - 1)) return;
  }
  Shard& shard = *client->shard;
  const base::MutexLock lock(shard.mutex);
  if (client->users.fetch_sub(1) == 1) shard.clients.erase(shard.clients.find(client->key));
}

ReplyBudget::Estimate& ReplyBudget::estimate(Route route) {
  const auto address = reinterpret_cast<std::uintptr_t>(route);
  std::atomic<Estimate*>& bucket = estimates_[((address >> 4) ^ (address >> 10)) % kEstimateBuckets];
  const auto find = [&bucket, route]() -> Estimate* {
    for (Estimate* estimate = bucket.load(); estimate != nullptr; estimate = estimate->next) {
      if (estimate->route == route) return estimate;
    }
    return nullptr;
  };
  if (Estimate* known = find()) return *known;
  const base::MutexLock lock(estimatesMutex_);
  if (Estimate* known = find()) return *known;
  auto made = std::make_unique<Estimate>(route, bucket.load(), now_());
  bucket.store(made.get());
  return *ownedEstimates_.emplace_back(std::move(made));
}

std::size_t ReplyBudget::held() const { return held_.load(); }

std::size_t ReplyBudget::reserved() const {
  const std::size_t all = used_.load() & kBytes;
  const std::size_t held = held_.load();
  return all > held ? all - held : 0;
}

std::size_t ReplyBudget::TEST_clientCount() const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[i];
    const base::MutexLock lock(shard.mutex);
    count += shard.clients.size();
  }
  return count;
}

void ReplyBudget::close() {
  const base::MutexLock lock(mutex_);
  used_.fetch_or(kClosed);
  for (const Wait& wait : queue_) {
    wait->outcome = Outcome::refused;
    wait->queued = false;
    wait->wake = nullptr;
    unrefer(std::exchange(wait->client, nullptr));
  }
  queue_.clear();
  used_.fetch_and(~kQueued);
}

}  // namespace tally::server
