/*
 * Keeps a count per client and one overall, with two lists of idle entries, and decides in admit()
 * whether a newcomer gets a slot, takes the place of the longest-idle entry or is refused. A slot
 * owns its entry; the idle lists only point at it, so an entry is unlinked under mutex_ before its
 * slot lets it go. Release by the slot and removal to make room both go through removeLocked(),
 * which sets `removed`; later calls on that slot see the flag and change no count.
 */
#include "server/connection_limits.hpp"

#include <utility>
#include <vector>

namespace tally::server {

// Stays in clients_ only while one of its connections counts: the callers of removeLocked() erase
// it at `open` 0.
struct ConnectionLimits::Client {
  std::string key;
  std::size_t open = 0;
  IdleList idle;  // as idle_, for this client only
};

struct ConnectionLimits::Entry {
  // May dangle once `removed` is set, since the client can be erased then; so `removed` is read
  // first, under the lock.
  Client* client = nullptr;
  bool idle = false;
  bool removed = false;  // closed to make room: no longer counted
  // Neighbours in idle_ ([all]) and in the client's list ([mine]).
  Entry* previous[2] = {nullptr, nullptr};
  Entry* next[2] = {nullptr, nullptr};
  std::function<void()> close;
};

ConnectionLimits::ConnectionLimits(Caps caps) : caps_(caps) {}

ConnectionLimits::~ConnectionLimits() = default;

// ---------------------------------------------------------------------------
// Slots

ConnectionLimits::Slot::~Slot() {
  if (limits_ != nullptr && entry_) limits_->release(*entry_);
}

ConnectionLimits::Slot::Slot(Slot&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), entry_(std::move(other.entry_)) {}

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (limits_ != nullptr && entry_) limits_->release(*entry_);
    limits_ = std::exchange(other.limits_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void ConnectionLimits::Slot::release() noexcept {
  if (limits_ != nullptr && entry_) limits_->release(*entry_);
  limits_ = nullptr;
  entry_.reset();
}

// A slot can lose its place before it has an action; the removal then had nothing to call, and the
// false given here tells the connection to close itself.
bool ConnectionLimits::Slot::watch(std::function<void()> close) {
  if (limits_ == nullptr) return false;
  const base::MutexLock lock(limits_->mutex_);
  if (entry_->removed) return false;
  entry_->close = std::move(close);
  return true;
}

bool ConnectionLimits::Slot::busy() {
  if (limits_ == nullptr) return false;
  const base::MutexLock lock(limits_->mutex_);
  if (entry_->removed) return false;
  limits_->markBusyLocked(*entry_);
  return true;
}

void ConnectionLimits::Slot::idle() {
  if (limits_ == nullptr) return;
  const base::MutexLock lock(limits_->mutex_);
  if (!entry_->removed) limits_->markIdleLocked(*entry_);
}

// ---------------------------------------------------------------------------
// Counting

ConnectionLimits::Admission ConnectionLimits::admit(std::string_view key) {
  Admission admission;
  std::function<void()> closeVictim;
  {
    const base::MutexLock lock(mutex_);
    // Made before the caps are checked, so a refused address has a client here for a moment; the
    // refusal below erases it if it counts nothing.
    auto& made = clients_[std::string(key)];
    if (!made) {
      made = std::make_unique<Client>();
      made->key = std::string(key);
    }
    Client* client = made.get();

    Entry* victim = nullptr;
    // At the per-client cap the total needs no check: one of the client's own goes, one comes, and
    // open_ ends as it was. With perClient 2, two idle connections give up the older one; two busy
    // ones refuse the newcomer.
    if (client->open >= caps_.perClient) {
      victim = client->idle.first;
      if (victim == nullptr) admission.refusal = Refusal::perClient;
    } else if (open_ >= caps_.total) {
      victim = idle_.first;
      if (victim == nullptr) admission.refusal = Refusal::total;
    }
    if (admission.refusal != Refusal::none) {
      if (client->open == 0) clients_.erase(clients_.find(client->key));
      return admission;
    }
    Client* victimClient = nullptr;
    if (victim != nullptr) {
      victimClient = victim->client;
      closeVictim = removeLocked(*victim);
      admission.closedIdle = true;
    }

    auto entry = std::make_unique<Entry>();
    entry->client = client;
    ++client->open;
    ++open_;
    markIdleLocked(*entry);
    // Waits until the newcomer is counted: with perClient 1 the victim is the client's own, `open`
    // goes 1, 0, 1, and erasing at 0 would leave `client` dangling.
    if (victimClient != nullptr && victimClient != client && victimClient->open == 0) {
      clients_.erase(clients_.find(victimClient->key));
    }
    Slot slot;
    slot.limits_ = this;
    slot.entry_ = std::move(entry);
    admission.slot.emplace(std::move(slot));
  }
  // Run with mutex_ free, so that an action which ends in a slot's release() can take it.
  if (closeVictim) closeVictim();
  return admission;
}

void ConnectionLimits::append(IdleList& list, Entry& entry, Which which) {
  entry.previous[which] = list.last;
  entry.next[which] = nullptr;
  (list.last != nullptr ? list.last->next[which] : list.first) = &entry;
  list.last = &entry;
}

// Taking B out of A, B, C joins A and C; taking out a sole entry sets both `first` and `last` to
// null.
void ConnectionLimits::unlink(IdleList& list, Entry& entry, Which which) {
  (entry.previous[which] != nullptr ? entry.previous[which]->next[which] : list.first) = entry.next[which];
  (entry.next[which] != nullptr ? entry.next[which]->previous[which] : list.last) = entry.previous[which];
  entry.previous[which] = entry.next[which] = nullptr;
}

// An entry already idle keeps its place, so a repeated idle() does not make it look younger.
void ConnectionLimits::markIdleLocked(Entry& entry) {
  if (entry.idle) return;
  entry.idle = true;
  append(idle_, entry, all);
  append(entry.client->idle, entry, mine);
}

void ConnectionLimits::markBusyLocked(Entry& entry) {
  // removeLocked() comes here with busy entries too; unlinking one that is in no list would
  // overwrite the list's ends with null.
  if (!entry.idle) return;
  entry.idle = false;
  unlink(idle_, entry, all);
  unlink(entry.client->idle, entry, mine);
}

// The entry must still count, or the counts would wrap below zero. A client left with none stays
// in the map: the caller may still need it.
std::function<void()> ConnectionLimits::removeLocked(Entry& entry) {
  markBusyLocked(entry);
  entry.removed = true;
  --entry.client->open;
  --open_;
  return std::move(entry.close);
}

void ConnectionLimits::release(Entry& entry) noexcept {
  // Declared before the lock, so that what the action captured is destroyed after the mutex is
  // free.
  std::function<void()> unused;
  const base::MutexLock lock(mutex_);
  if (entry.removed) return;
  Client* client = entry.client;
  unused = removeLocked(entry);
  if (client->open == 0) clients_.erase(clients_.find(client->key));
}

std::size_t ConnectionLimits::closeIdle() {
  std::vector<std::function<void()>> closes;
  {
    const base::MutexLock lock(mutex_);
    while (Entry* entry = idle_.first) {
      Client* client = entry->client;
      closes.push_back(removeLocked(*entry));
      if (client->open == 0) clients_.erase(clients_.find(client->key));
    }
  }
  for (const auto& close : closes) {
    if (close) close();
  }
  // Includes connections that had set no close action yet; they learn of it from watch() or
  // busy().
  return closes.size();
}

std::size_t ConnectionLimits::open() const {
  const base::MutexLock lock(mutex_);
  return open_;
}

std::size_t ConnectionLimits::openFor(std::string_view client) const {
  const base::MutexLock lock(mutex_);
  const auto found = clients_.find(std::string(client));
  return found == clients_.end() ? 0 : found->second->open;
}

std::size_t connectionsWithin(std::size_t descriptorLimit) {
  // Each database connection takes two or three descriptors and each I/O
  // thread a few; a refusal being answered takes one for a moment.
  const std::size_t reserve = 256 + descriptorLimit / 8;
  // For 1024 descriptors the reserve is 384 and 640 remain; for 512 it would be 320, more than
  // half, so half (256) is given instead.
  return descriptorLimit > 2 * reserve ? descriptorLimit - reserve : descriptorLimit / 2;
}

}  // namespace tally::server
