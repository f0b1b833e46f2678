#include "server/stopping.hpp"

#include "base/text.hpp"
#include "server/coroutine_token.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <csignal>

namespace tally::server {

namespace {

// How often the stop looks whether the last connection has gone.
constexpr std::chrono::milliseconds kPoll{10};

const char* signalName(int number) {
  return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "a signal";
}

double seconds(std::chrono::milliseconds time) { return std::chrono::duration<double>(time).count(); }

// The operator who asks twice wants out now; nothing of the database is at
// stake, since every answered write is committed before its reply.
void exitAtOnce(const boost::system::error_code& error, int second) {
  if (error) return;
  base::writeAll(STDERR_FILENO, fmt::format("tally: {} again: exiting at once\n", signalName(second)));
  std::signal(second, SIG_DFL);
  std::raise(second);
}

// The stop's first steps, and its line.
void begin(const StopSteps& steps, int signal) {
  const std::size_t closedIdle = steps.begin();
  steps.log(
      fmt::format("tally: stopping on {}: accepting no more connections, closed {} idle, waiting up to {} s "
                  "for {} open with {} requests under way\n",
                  signalName(signal), closedIdle, seconds(steps.grace), steps.open(), steps.inFlight()));
}

// Says how the wait ended, then stops serving.
void end(const StopSteps& steps, std::chrono::steady_clock::time_point started) {
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (const std::size_t left = steps.open(); left > 0) {
    steps.log(
        fmt::format("tally: stop deadline of {} s passed: dropping {} connections with {} requests under way "
                    "(their replies are lost; any write they made is committed or undone whole)\n",
                    seconds(steps.grace), left, steps.inFlight()));
  } else {
    steps.log(fmt::format("tally: every request answered in {} s; stopping\n", seconds(took)));
  }
  steps.end();
}

}  // namespace

asio::awaitable<void> stopOnSignal(asio::io_context& io, StopSteps steps) {
  asio::signal_set signals(io, SIGTERM, SIGINT);
  auto [waitError, first] = co_await signals.async_wait(kUseTuple);
  if (waitError) co_return;

  const auto started = std::chrono::steady_clock::now();
  begin(steps, first);
  signals.async_wait(&exitAtOnce);
  asio::steady_timer timer(io);
  const auto deadline = started + steps.grace;
  while (steps.open() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kPoll);
    auto [timerError] = co_await timer.async_wait(kUseTuple);
    if (timerError) co_return;
  }
  signals.cancel();
  end(steps, started);
}

}  // namespace tally::server
