// The request log's writer: lines handed over from many threads come out
// whole, all of them, each thread's in its order, without anyone flushing.

#include "web/middleware/line_writer.hpp"

#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tally::web {
namespace {

using namespace std::chrono_literals;

class LineWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  std::filesystem::path file() const { return dir_ / "out.log"; }
  std::string written() const { return tally::testing::readFile(file()); }

  // Waits, for a generous while, until `text` has been written.
  bool appears(const std::string& text) const {
    // The file is read afresh on every turn, so a line that goes out early ends the wait early;
    // the full ten seconds pass only when the text never comes.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (written().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  tally::testing::TempDir dir_;
  int fd_ = -1;
};

// The tail of n % 50 x's gives neighbouring lines different lengths, so a cut or a splice shows: n
// = 53 ends in three x's.
std::string lineOf(int thread, int n) {
  return "[TALLY] thread " + std::to_string(thread) + " line " + std::to_string(n) +
         std::string(n % 50, 'x') + "\n";
}

// Every line once and whole, and in the order of its thread.
void expectAllLines(const std::string& out, int threads, int lines) {
  // A thread not seen before starts at 0, so a lost or repeated line breaks the sequence. Lines
  // lost from a thread's end leave no gap, and only the final count shows them.
  std::map<int, int> next;
  std::istringstream in(out);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int thread = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[TALLY] thread %d line %d", &thread, &n), 2) << line;
    ASSERT_EQ(line + "\n", lineOf(thread, n)) << "a line was cut or mixed with another";
    ASSERT_EQ(n, next[thread]) << "thread " << thread << " out of order";
    ++next[thread];
    ++count;
  }
  EXPECT_EQ(count, threads * lines);
}

struct LoadCase {
  const char* name;
  std::size_t limit;  // bytes that may wait before append() blocks
};

class LineWriterLoad : public LineWriterTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LineWriterLoad, LinesOfManyThreadsComeOutWholeAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  {
    // Nothing here calls flush(): the destructor, at the end of this block, has to get the waiting
    // lines out before the file is read.
    LineWriter writer(fd_, 2ms, GetParam().limit);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) writer.append(lineOf(t, n));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  expectAllLines(written(), kThreads, kLines);
}

// A line here has 24 to 76 bytes, so 100 bytes hold four at most, while 4 MiB is more than all
// 16000 lines together.
INSTANTIATE_TEST_SUITE_P(Limits, LineWriterLoad,
                         ::testing::Values(LoadCase{"roomy", 4 << 20}, LoadCase{"full_at_once", 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineWriterTest, ALineGoesOutWithoutAFlush) {
  LineWriter writer(fd_);
  writer.append(lineOf(1, 1));
  EXPECT_TRUE(appears(lineOf(1, 1)));
  // Sent only after the first line has arrived, so the writer must also pick up work after it had
  // none.
  writer.append(lineOf(1, 2));
  EXPECT_TRUE(appears(lineOf(1, 2)));
}

TEST_F(LineWriterTest, FlushReturnsOnceEverythingBeforeItIsWritten) {
  LineWriter writer(fd_, 10s);
  for (int n = 0; n < 100; ++n) writer.append(lineOf(0, n));
  // The file is read once, without the polling of appears(), so the lines must be there when
  // flush() returns. The second flush() has nothing new to write and must still return.
  writer.flush();
  expectAllLines(written(), 1, 100);
  writer.flush();
}

}  // namespace
}  // namespace tally::web
