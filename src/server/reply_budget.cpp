#include "server/reply_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tally::server {

namespace {

// What a route reserves before any of its replies was built: a guess, which
// the first reply corrects, of the size of an ordinary reply.
constexpr std::size_t kFirstEstimate = 64 * 1024;

}  // namespace

struct ReplyBudget::Client {
  std::string key;
  std::size_t held = 0;
  std::size_t reserved = 0;
  std::size_t users = 0;  // tickets and waits that point here
};

// The largest reply of the current period and of the one before; once a
// route has been quiet for both, the last size it built.
struct ReplyBudget::Estimate {
  Clock::time_point periodStart;
  std::size_t current = 0;
  std::size_t previous = 0;
  bool seenCurrent = false;
  bool seenPrevious = false;
  std::size_t last = kFirstEstimate;

  void roll(Clock::time_point now) {
    if (now - periodStart < kEstimatePeriod) return;
    const bool oneQuiet = now - periodStart < 2 * kEstimatePeriod;
    previous = oneQuiet ? current : 0;
    seenPrevious = oneQuiet && seenCurrent;
    current = 0;
    seenCurrent = false;
    periodStart = now;
  }
  std::size_t value() const {
    if (!seenCurrent && !seenPrevious) return last;
    return std::max(current, previous);
  }
  void add(std::size_t bytes) {
    current = std::max(current, bytes);
    seenCurrent = true;
    last = bytes;
  }
};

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
      now_(std::move(now)) {}

ReplyBudget::~ReplyBudget() = default;

// ---------------------------------------------------------------------------
// Tickets

ReplyBudget::Ticket::~Ticket() { release(); }

ReplyBudget::Ticket::Ticket(Ticket&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      client_(std::exchange(other.client_, nullptr)),
      reserved_(std::exchange(other.reserved_, 0)),
      held_(std::exchange(other.held_, 0)) {}

ReplyBudget::Ticket& ReplyBudget::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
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
  budget_->released(client_, std::exchange(reserved_, 0), 0, true, bytes, route);
  held_ += bytes;
}

void ReplyBudget::Ticket::release() noexcept {
  if (budget_ == nullptr) return;
  std::exchange(budget_, nullptr)
      ->released(std::exchange(client_, nullptr), std::exchange(reserved_, 0), std::exchange(held_, 0), false,
                 0, nullptr);
}

// ---------------------------------------------------------------------------
// Asking

bool ReplyBudget::roomToRead(std::string_view client) {
  const base::MutexLock lock(mutex_);
  if (held_ + reserved_ >= total_) return false;
  const auto found = clients_.find(std::string(client));
  return found == clients_.end() || found->second->held < share_;
}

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
    if (closed_) {
      wait->outcome = Outcome::refused;
      return wait;
    }
    Client* client = clientLocked(key);
    ++client->users;
    wait->client = client;
    wait->queued = true;
    wait->position = queue_.insert(queue_.end(), wait);
    // The newcomer is decided in its turn, behind those already waiting;
    // without a wake of its own yet, since its asker is not waiting so far.
    wakes = pumpLocked();
    if (wait->queued) wait->wake = std::move(wake);
  }
  wakeAll(std::move(wakes));
  return wait;
}

ReplyBudget::Quick ReplyBudget::tryStart(std::string_view key, Route route, std::size_t atLeast) {
  Quick quick;
  const base::MutexLock lock(mutex_);
  if (closed_) {
    quick.outcome = Outcome::refused;
    return quick;
  }
  if (!queue_.empty()) return quick;
  const std::size_t reservation = std::max(estimateLocked(route).value(), atLeast);
  const auto known = clients_.find(std::string(key));
  const Client empty;
  quick.outcome = startFitsLocked(known != clients_.end() ? *known->second : empty, reservation);
  if (quick.outcome == Outcome::granted) quick.ticket = grantLocked(clientLocked(key), reservation);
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
    wait->queued = false;
    --wait->client->users;
    dropClientLocked(std::exchange(wait->client, nullptr));
    return settled;
  }
  settled.outcome = wait->outcome;
  settled.ticket = std::move(wait->ticket);
  return settled;
}

// ---------------------------------------------------------------------------
// The rules

bool ReplyBudget::readFitsLocked(const Client& client) const {
  return held_ + reserved_ < total_ && client.held < share_;
}

ReplyBudget::Outcome ReplyBudget::startFitsLocked(const Client& client, std::size_t reservation) const {
  const std::size_t mine = client.held + client.reserved;
  const std::size_t all = held_ + reserved_;
  const bool clientFits = mine == 0 || mine + reservation <= share_;
  const bool budgetFits = all == 0 || all + reservation <= total_;
  return clientFits && budgetFits ? Outcome::granted : Outcome::queued;
}

ReplyBudget::Estimate& ReplyBudget::estimateLocked(Route route) {
  auto& estimate = estimates_[route];
  if (!estimate) {
    estimate = std::make_unique<Estimate>();
    estimate->periodStart = now_();
  }
  estimate->roll(now_());
  return *estimate;
}

ReplyBudget::Ticket ReplyBudget::grantLocked(Client* client, std::size_t reservation) {
  Ticket ticket;
  ticket.budget_ = this;
  ticket.client_ = client;
  ticket.reserved_ = reservation;
  ++client->users;
  client->reserved += reservation;
  reserved_ += reservation;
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
      if (readFitsLocked(*client)) outcome = Outcome::granted;
    } else {
      const std::size_t reservation = std::max(estimateLocked(wait->route).value(), wait->atLeast);
      outcome = startFitsLocked(*client, reservation);
      const std::size_t all = held_ + reserved_;
      const bool budgetFull = all != 0 && all + reservation > total_;
      if (outcome == Outcome::granted && blockedAhead) outcome = Outcome::queued;
      if (outcome == Outcome::granted) wait->ticket = grantLocked(client, reservation);
      blockedAhead = blockedAhead || (outcome == Outcome::queued && budgetFull);
    }
    if (outcome == Outcome::queued) {
      ++it;
      continue;
    }
    wait->outcome = outcome;
    wait->queued = false;
    wakes.push_back(std::move(wait->wake));
    --client->users;
    wait->client = nullptr;
    dropClientLocked(client);
    it = queue_.erase(it);
  }
  return wakes;
}

void ReplyBudget::wakeAll(std::vector<std::function<void()>> wakes) {
  for (auto& wake : wakes) {
    if (wake) wake();
  }
}

void ReplyBudget::released(Client* client, std::size_t reserved, std::size_t held, bool built,
                           std::size_t builtBytes, Route route) {
  std::vector<std::function<void()>> wakes;
  {
    const base::MutexLock lock(mutex_);
    client->reserved -= reserved;
    reserved_ -= reserved;
    client->held -= held;
    held_ -= held;
    if (built) {
      client->held += builtBytes;
      held_ += builtBytes;
      estimateLocked(route).add(builtBytes);
    } else {
      --client->users;
      dropClientLocked(client);
    }
    if (!queue_.empty()) wakes = pumpLocked();
  }
  wakeAll(std::move(wakes));
}

// ---------------------------------------------------------------------------
// Clients

ReplyBudget::Client* ReplyBudget::clientLocked(std::string_view key) {
  auto& client = clients_[std::string(key)];
  if (!client) {
    client = std::make_unique<Client>();
    client->key = std::string(key);
  }
  return client.get();
}

void ReplyBudget::dropClientLocked(Client* client) {
  if (client->users == 0) clients_.erase(clients_.find(client->key));
}

std::size_t ReplyBudget::held() const {
  const base::MutexLock lock(mutex_);
  return held_;
}

std::size_t ReplyBudget::reserved() const {
  const base::MutexLock lock(mutex_);
  return reserved_;
}

void ReplyBudget::close() {
  const base::MutexLock lock(mutex_);
  closed_ = true;
  for (const Wait& wait : queue_) {
    wait->outcome = Outcome::refused;
    wait->queued = false;
    wait->wake = nullptr;
    --wait->client->users;
    dropClientLocked(std::exchange(wait->client, nullptr));
  }
  queue_.clear();
}

}  // namespace tally::server
