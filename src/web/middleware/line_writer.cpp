#include "web/middleware/line_writer.hpp"

#include "base/mutex.hpp"
#include "base/text.hpp"
#include "metrics/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

namespace tally::web {

// What a buffer of the writer keeps between writes: room for the lines of
// a few milliseconds of an ordinary load.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// Lines written and lost, of every writer of the process, counted by the
// writer's thread as each write ends: no cost to those who append.
struct LineCounts {
  metrics::Counter& written;
  metrics::Counter& dropped;
};

const LineCounts& lineCounts() {
  static const LineCounts counts{
      metrics::Registry::global().counter("tally_log_lines_written_total", "Log lines written out."),
      metrics::Registry::global().counter(
          "tally_log_lines_dropped_total",
          "Log lines that could not be written (their descriptor failed), whole or in part.")};
  return counts;
}

void countLines(std::string_view batch, std::size_t written) {
  const auto lines = [](std::string_view text) {
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  };
  const std::uint64_t whole = lines(batch.substr(0, written));
  lineCounts().written.add(whole);
  if (written < batch.size()) lineCounts().dropped.add(lines(batch) - whole);
}

// The first three are set before the thread starts and never change.
struct LineWriter::State {
  int fd;
  std::chrono::milliseconds delay;
  std::size_t limit;
  base::Mutex mutex;
  base::ConditionVariable pending;  // lines wait, or the writer is to stop
  base::ConditionVariable room;     // lines were taken for writing
  base::ConditionVariable written;  // a write ended
  std::string lines TALLY_GUARDED_BY(mutex);
  std::uint64_t appended TALLY_GUARDED_BY(mutex) = 0;  // bytes ever handed over
  std::uint64_t done TALLY_GUARDED_BY(mutex) = 0;      // bytes ever written (or given up on)
  bool hurry TALLY_GUARDED_BY(mutex) = false;          // someone waits in flush()
  bool stopping TALLY_GUARDED_BY(mutex) = false;
  std::thread thread;

  void run() TALLY_EXCLUDES(mutex);
};

void LineWriter::State::run() {
  std::string writing;
  base::MutexLock lock(mutex);
  for (;;) {
    while (lines.empty() && !stopping) pending.wait(lock);
    if (lines.empty()) return;
    // The lines of the next few milliseconds join this write.
    const auto deadline = base::ConditionVariable::Clock::now() + delay;
    while (!hurry && !stopping && lines.size() < limit) {
      if (!pending.waitUntil(lock, deadline)) break;
    }
    writing.swap(lines);
    lock.unlock();
    room.notifyAll();
    countLines(writing, base::writeAll(fd, writing));
    lock.lock();
    done += writing.size();
    writing.clear();
    // A burst can grow the two buffers to the limit; kept, that memory
    // would stay with the process long after the burst.
    if (writing.capacity() > kKeptCapacity) std::string().swap(writing);
    written.notifyAll();
  }
}

LineWriter::LineWriter(int fd, std::chrono::milliseconds delay, std::size_t limit)
    : state_(std::make_unique<State>()) {
  lineCounts();  // listed in the metrics before the first write
  state_->fd = fd;
  state_->delay = delay;
  state_->limit = limit;
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

LineWriter::~LineWriter() {
  {
    const base::MutexLock lock(state_->mutex);
    state_->stopping = true;
  }
  state_->pending.notifyOne();
  state_->thread.join();
}

void LineWriter::append(std::string_view text) {
  bool wake = false;
  {
    base::MutexLock lock(state_->mutex);
    while (state_->lines.size() >= state_->limit) state_->room.wait(lock);
    wake = state_->lines.empty();
    state_->lines.append(text);
    state_->appended += text.size();
    // A full buffer goes out at once.
    if (state_->lines.size() >= state_->limit) wake = true;
  }
  // The writer sleeps only while nothing waits; later lines find it awake.
  if (wake) state_->pending.notifyOne();
}

void LineWriter::flush() {
  base::MutexLock lock(state_->mutex);
  const std::uint64_t target = state_->appended;
  state_->hurry = true;
  state_->pending.notifyOne();
  while (state_->done < target) state_->written.wait(lock);
  state_->hurry = false;
}

LineWriter& standardOutputLines() {
  static LineWriter writer(STDOUT_FILENO);
  return writer;
}

}  // namespace tally::web
