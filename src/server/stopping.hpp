#pragma once

#include "metrics/counter.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace tally::server {

// Whether the server is stopping, and how many requests it has under way: a
// request counts from its first byte to the end of its reply (or the end of
// its connection), so one whose head or body is still arriving, one that
// waits for a worker or for reply memory, and one whose reply goes out to
// a slow reader all count. The count is mirrored in `shown`, a gauge of the
// metrics that may be shared by several servers (a test's). Thread-safe.
class StopState {
 public:
  explicit StopState(metrics::Gauge& shown) noexcept : shown_(shown) {}

  void begin() noexcept { stopping_.store(true, std::memory_order_release); }
  bool begun() const noexcept { return stopping_.load(std::memory_order_acquire); }

  // Counts one request while it lives.
  class Request {
   public:
    explicit Request(StopState& state) noexcept : state_(state) {
      state_.inFlight_.fetch_add(1, std::memory_order_relaxed);
      state_.shown_.add(1);
    }
    ~Request() {
      state_.inFlight_.fetch_sub(1, std::memory_order_relaxed);
      state_.shown_.add(-1);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    StopState& state_;
  };
  std::size_t inFlight() const noexcept { return inFlight_.load(std::memory_order_relaxed); }

 private:
  metrics::Gauge& shown_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> inFlight_{0};
};

// What an orderly stop does to the server it stops; each step runs on the
// thread of `io` given to stopOnSignal.
struct StopSteps {
  std::chrono::milliseconds grace{10'000};
  // Stops accepting, has every later reply close its connection and closes
  // the idle connections; gives how many idle ones it closed.
  std::function<std::size_t()> begin;
  std::function<std::size_t()> open;          // connections still open
  std::function<std::size_t()> inFlight;      // requests under way
  std::function<void()> end;                  // stop serving: Server::run returns
  std::function<void(std::string_view)> log;  // one line for the operator, with its line feed
};

// Waits for SIGTERM or SIGINT. At the first: `begin`, then waits until no
// connection is open or `grace` has passed, and `end`s. Connections still
// open at the deadline are dropped, said in one line. A second signal while
// it waits ends the process at once, killed by that signal (status 128 + its
// number), after one line on standard error. Once `end` has run the
// signals have their default action again, which ends the process as
// much at once. Ends quietly when `io` stops first.
boost::asio::awaitable<void> stopOnSignal(boost::asio::io_context& io, StopSteps steps);

}  // namespace tally::server
