#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace tally::web {

// Writes whole lines to a file descriptor from a thread of its own: a line
// handed over is copied into memory, and every line handed over within a few
// milliseconds goes out in one write(2). So a request pays no system call for
// its line, lines never interleave and keep the order they were handed over
// in, and a process killed at any moment loses at most the lines of the last
// `delay` (plus the write under way). When the descriptor does not keep up and
// `limit` bytes wait, append() blocks until they are written, as a direct
// write would. The destructor writes what is left. Thread-safe.
class LineWriter {
 public:
  explicit LineWriter(int fd, std::chrono::milliseconds delay = std::chrono::milliseconds(2),
                      std::size_t limit = 4 << 20);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void append(std::string_view lines);
  // Returns once every line appended before the call has been written. For
  // tests: the service itself relies on the destructor.
  void flush();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The writer of standard output that the request logger uses by default;
// made on first use and kept until the process ends.
LineWriter& standardOutputLines();

}  // namespace tally::web
