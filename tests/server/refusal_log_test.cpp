/*
 * Feeds RefusalLog refusals at made-up times and checks the lines it hands to its writer. A test
 * calls note for each event, then tick with a later time, which is when a finished burst or a
 * long-running one gets written. No test sleeps, since time is passed in as an argument.
 */
#include "server/refusal_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::server {
namespace {

using namespace std::chrono_literals;
using Kind = RefusalLog::Kind;

class RefusalLogTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines_;
  // The limits reappear in the expected texts: 256 << 20 is the 268435456 of the reply memory
  // line. Declared after lines_, which its writer appends to.
  RefusalLog log_{{4096, 512, 256 << 20}, [this](std::string_view line) { lines_.emplace_back(line); }};
  RefusalLog::Clock::time_point t0_{};
};

// A flood is one line, written once it has been over for a second.
TEST_F(RefusalLogTest, ABurstIsOneLineOnceItIsOver) {
  // The last argument is true for every tenth i, which gives the 500 closed without a reply among
  // the 5000.
  for (int i = 0; i < 5000; ++i) log_.note(Kind::perClient, "127.0.0.1", t0_ + i * 100us, i % 10 == 0);
  const auto last = t0_ + 4999 * 100us;
  log_.tick(last + 500ms);
  EXPECT_TRUE(lines_.empty()) << "a line while the burst went on";
  log_.tick(last + RefusalLog::kQuiet);
  ASSERT_EQ(lines_.size(), 1u);
  // The burst has been told already, so a later tick finds nothing to add.
  log_.tick(last + 10s);
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("refused 5000 connections over TALLY_MAX_CONNECTIONS_PER_CLIENT=512 (most from "
                           "127.0.0.1: 5000), 500 of them closed without a reply"),
            std::string::npos)
      << lines_[0];
  EXPECT_EQ(lines_[0].back(), '\n');
  EXPECT_EQ(lines_[0].find('\n'), lines_[0].size() - 1) << "more than one line";
}

// A flood that does not stop is still told, every ten seconds.
TEST_F(RefusalLogTest, ABurstThatGoesOnIsToldEveryTenSeconds) {
  // Notes come 50 ms apart, too close for the burst to count as over. Lines are due about 10, 20
  // and 30 s in, which makes three.
  for (auto t = t0_; t < t0_ + 35s; t += 50ms) {
    log_.note(Kind::total, "10.0.0.1", t);
    log_.tick(t);
  }
  EXPECT_EQ(lines_.size(), 3u);
  // The last note was at 34.95 s, so by 40 s the burst is over and what came after the third line
  // is told in a fourth.
  log_.tick(t0_ + 40s);
  EXPECT_EQ(lines_.size(), 4u);
  for (const std::string& line : lines_)
    EXPECT_NE(line.find("over TALLY_MAX_CONNECTIONS=4096"), std::string::npos);
}

TEST_F(RefusalLogTest, TheLineSaysWhatWasRefusedAndWhy) {
  struct Case {
    const char* name;
    std::vector<std::pair<Kind, std::string>> notes;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"the address most refused",
       {{Kind::perClient, "10.0.0.1"}, {Kind::perClient, "10.0.0.2"}, {Kind::perClient, "10.0.0.2"}},
       {"refused 3 connections over TALLY_MAX_CONNECTIONS_PER_CLIENT=512 (most from 10.0.0.2: 2)"}},
      {"both caps",
       {{Kind::perClient, "10.0.0.1"}, {Kind::total, "10.0.0.3"}},
       {"refused 1 connections over TALLY_MAX_CONNECTIONS_PER_CLIENT=512 (most from 10.0.0.1: 1), 1 "
        "connections "
        "over TALLY_MAX_CONNECTIONS=4096"}},
      {"requests without room for replies",
       {{Kind::replyMemory, "10.0.0.1"}, {Kind::replyMemory, "10.0.0.2"}},
       {"refused 2 requests that found no room in TALLY_MAX_PENDING_REPLY_BYTES=268435456 in time"}},
      {"idle connections closed for room, and nothing refused",
       {{Kind::closedIdle, "10.0.0.1"}, {Kind::closedIdle, "10.0.0.2"}},
       {"| closed 2 idle connections to make room (within 0.0 s)\n"}},
      {"idle connections closed beside refusals",
       {{Kind::total, "10.0.0.1"}, {Kind::closedIdle, "10.0.0.2"}},
       {"over TALLY_MAX_CONNECTIONS=4096; closed 1 idle connections to make room"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // All notes of a case share one instant, hence the "within 0.0 s" expected above. The cases
    // also share log_, so counts must start afresh after each line: left over, the first case's 3
    // would turn the next one's 1 into 4.
    for (const auto& [kind, client] : c.notes) log_.note(kind, client, t0_);
    log_.tick(t0_ + RefusalLog::kQuiet);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("[TALLY] ")) << lines_[0];
    for (const std::string& part : c.says) EXPECT_NE(lines_[0].find(part), std::string::npos) << lines_[0];
  }
}

TEST_F(RefusalLogTest, NoRefusalNoLine) {
  log_.tick(t0_ + 1h);
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace tally::server
