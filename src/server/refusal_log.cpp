/*
 * Gathers refusals into one burst at a time: note() opens it or adds to it, and tick() takes it
 * out when it is over and writes its line. Nothing is written between ticks, so a burst's line
 * waits for the next tick() after its time is up.
 */
#include "server/refusal_log.hpp"

#include "web/middleware/log_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tally::server {

RefusalLog::RefusalLog(Caps caps, std::function<void(std::string_view)> write,
                       std::function<std::chrono::system_clock::time_point()> wallClock)
    : caps_(caps), write_(std::move(write)), wallClock_(std::move(wallClock)) {}

void RefusalLog::note(Kind kind, std::string_view client, Clock::time_point now, bool unanswered) {
  const base::MutexLock lock(mutex_);
  if (!active_) {
    // Starts from a fresh Burst, since tick() moved the last one away.
    burst_ = Burst{};
    burst_.first = now;
    active_ = true;
  }
  burst_.last = now;
  ++burst_.counts[kind];
  burst_.unanswered += unanswered;
  if (kind == Kind::perClient) {
    const auto known = burst_.byClient.find(std::string(client));
    if (known != burst_.byClient.end()) {
      ++known->second;
    } else if (burst_.byClient.size() < kClientsKept) {
      // Once 64 addresses are kept, a new one is left out here but still counted in `counts`:
      // memory stays bounded, and the line names the largest among those kept.
      burst_.byClient.emplace(std::string(client), 1);
    }
  }
}

void RefusalLog::tick(Clock::time_point now) {
  Burst ended;
  {
    const base::MutexLock lock(mutex_);
    // With refusals half a second apart the quiet time is never reached, so the line goes out at
    // the first tick 10 s or more after the first of them; the next refusal opens a new burst.
    if (!active_ || (now - burst_.last < kQuiet && now - burst_.first < kLongest)) return;
    ended = std::move(burst_);
    active_ = false;
  }
  // The burst is a local by now, so formatting and writing do not hold up note().
  write_(lineOf(ended));
}

std::string RefusalLog::lineOf(const Burst& burst) const {
  const auto count = [&burst](Kind kind) {
    const auto found = burst.counts.find(kind);
    return found == burst.counts.end() ? std::size_t{0} : found->second;
  };
  std::vector<std::string> refused;
  if (const std::size_t n = count(Kind::perClient); n != 0) {
    const auto most = std::max_element(burst.byClient.begin(), burst.byClient.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string text =
        fmt::format("{} connections over TALLY_MAX_CONNECTIONS_PER_CLIENT={}", n, caps_.perClient);
    if (most != burst.byClient.end()) text += fmt::format(" (most from {}: {})", most->first, most->second);
    refused.push_back(std::move(text));
  }
  if (const std::size_t n = count(Kind::total); n != 0) {
    refused.push_back(fmt::format("{} connections over TALLY_MAX_CONNECTIONS={}", n, caps_.total));
  }
  // Comes before the reply-memory part, so that "of them" refers to the connections just listed.
  if (burst.unanswered != 0)
    refused.push_back(fmt::format("{} of them closed without a reply", burst.unanswered));
  if (const std::size_t n = count(Kind::replyMemory); n != 0) {
    refused.push_back(
        fmt::format("{} requests that found no room in TALLY_MAX_PENDING_REPLY_BYTES={} in time", n,
                    caps_.pendingReplyBytes));
  }

  std::string line = fmt::format("[TALLY] {} |", web::formatLocalTime(wallClock_(), " - "));
  if (!refused.empty()) {
    line += " refused ";
    for (std::size_t i = 0; i < refused.size(); ++i) line += (i == 0 ? "" : ", ") + refused[i];
  }
  // With nothing refused the text follows the bar directly, as in "| closed 12 idle connections";
  // otherwise a semicolon sets it off.
  if (const std::size_t n = count(Kind::closedIdle); n != 0) {
    line += fmt::format("{} closed {} idle connections to make room", refused.empty() ? "" : ";", n);
  }
  // Measured between the first and last notes, not up to the tick: 2140 ms shows as 2.1 s, a
  // single note as 0.0 s.
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(burst.last - burst.first);
  line += fmt::format(" (within {:.1f} s)\n", static_cast<double>(lasted.count()) / 1000.0);
  return line;
}

}  // namespace tally::server
