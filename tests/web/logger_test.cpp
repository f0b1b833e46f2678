/*
 * Checks the access log from its pieces up to the whole middleware: the text of a line, durations,
 * local time, the choice of colour and the request logger itself. The formatting tests build a
 * LogEntry by hand and compare the full line. The logger tests run a chain with next(), move fake
 * clocks inside the handler and then call complete(), which is when the line must appear. The time
 * zone, TERM and standard output belong to the whole process, so scoped helpers change them and
 * put them back.
 */
#include "web/middleware/logger.hpp"

#include "web/middleware/line_writer.hpp"
#include "web/middleware/log_line.hpp"
#include "web/router.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tally::web {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// 2023-07-21 14:05:09 UTC.
const system_clock::time_point kLogTime = system_clock::from_time_t(1689948309);

// Sets an environment variable for one test and puts back what was there.
class ScopedEnv {
 public:
  // A null value removes the variable instead of setting it. The old text is copied first, because
  // the pointer getenv returns may not survive the setenv below. Only the name's pointer is kept,
  // so it must outlive the object; string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
    ::tzset();
  }
  // Nested objects are destroyed in reverse order, so each puts back the value the one outside it
  // had set. tzset runs again because the C library otherwise may go on using the zone it read
  // before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // Empty optional means the variable was not set, which differs from being set to an empty
  // string.
  std::optional<std::string> old_;
};

// Local time is UTC in these tests, so the clock's text is known.
class UtcTest : public ::testing::Test {
 protected:
  // As a member it is set before the test body starts and put back after it ends, even if an
  // assertion returns early.
  ScopedEnv tz_{"TZ", "UTC"};
};

struct LineCase {
  const char* name;
  int status;
  nanoseconds latency;
  const char* client;
  const char* method;
  // A std::string, unlike its neighbours, because one case has a NUL byte inside the path.
  std::string path;
  const char* query;
  std::string plain;
};

class LogLineTest : public UtcTest {};

TEST_F(LogLineTest, PlainLinesAreLaidOutInFixedColumns) {
  // Status is right-aligned to 3 columns, latency to 13 and client to 15; the method is
  // left-aligned to 7 with two spaces after it. Widths count characters and not bytes: "48.3µs"
  // takes 6 columns and so gets 7 of padding, though µ is two bytes in UTF-8. Longer values push
  // the line out instead of being cut. The escape case passes its length, 14, so that the NUL and
  // the "e" behind it stay part of the path.
  const std::vector<LineCase> cases = {
      {"typical GET", 200, 48300ns, "127.0.0.1", "GET", "/getTasks", "",
       "[TALLY] 2023/07/21 - 14:05:09 | 200 |        48.3µs |       127.0.0.1 | GET      \"/getTasks\"\n"},
      {"POST in milliseconds", 400, 1502345ns, "::1", "POST", "/login", "",
       "[TALLY] 2023/07/21 - 14:05:09 | 400 |    1.502345ms |             ::1 | POST     \"/login\"\n"},
      {"query string appended", 304, 2004100us, "192.168.100.200", "GET", "/getHistory", "uid=3&x=%20",
       "[TALLY] 2023/07/21 - 14:05:09 | 304 |       2.0041s | 192.168.100.200 | GET      "
       "\"/getHistory?uid=3&x=%20\"\n"},
      {"wide fields are not cut", 500, 850ns, "2001:db8::1234:5678", "PROPFIND", "/", "",
       "[TALLY] 2023/07/21 - 14:05:09 | 500 |         850ns | 2001:db8::1234:5678 | PROPFIND  \"/\"\n"},
      {"zero latency and short status", 99, 0ns, "", "HEAD", "/", "",
       "[TALLY] 2023/07/21 - 14:05:09 |  99 |            0s |                 | HEAD     \"/\"\n"},
      {"minutes", 200, 65s, "10.0.0.1", "DELETE", "/x", "",
       "[TALLY] 2023/07/21 - 14:05:09 | 200 |          1m5s |        10.0.0.1 | DELETE   \"/x\"\n"},
      {"path escapes", 404, 1ms, "10.0.0.1", "GET", std::string("/a \"b\"\\c\td\x01\xff\0e", 14), "",
       "[TALLY] 2023/07/21 - 14:05:09 | 404 |           1ms |        10.0.0.1 | GET      "
       "\"/a \\\"b\\\"\\\\c\\td\\x01\\xff\\x00e\"\n"},
      {"query is escaped too", 200, 1us, "10.0.0.1", "GET", "/q", "a=\"1\"",
       "[TALLY] 2023/07/21 - 14:05:09 | 200 |           1µs |        10.0.0.1 | GET      "
       "\"/q?a=\\\"1\\\"\"\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The null at the end means the entry has no list of errors.
    LogEntry entry{kLogTime, c.status, c.latency, c.client, c.method, c.path, c.query, nullptr};
    EXPECT_EQ(formatLogLine(entry, false), c.plain);
  }
}

TEST_F(LogLineTest, ColoursWrapStatusAndMethod) {
  LogEntry entry{kLogTime, 200, 48300ns, "127.0.0.1", "GET", "/getTasks", "", nullptr};
  // Without the escape sequences this is the plain line. The colour covers one space on either
  // side of the status and of the padded method, and the reset comes before the bar or the last
  // space.
  EXPECT_EQ(formatLogLine(entry, true),
            "[TALLY] 2023/07/21 - 14:05:09 |\033[97;42m 200 \033[0m|        48.3µs |       127.0.0.1 "
            "|\033[97;44m GET     \033[0m \"/getTasks\"\n");
}

TEST_F(LogLineTest, StatusColourFollowsItsClass) {
  struct Case {
    int status;
    const char* colour;
  };
  // The first and last codes of a class are tried where classes meet, such as 299 and 301 or 499
  // and 500. Anything outside 200 to 499 gets the red background, so 101, 199 and 600 look like a
  // 500.
  const Case cases[] = {
      {200, "\033[97;42m"}, {204, "\033[97;42m"}, {299, "\033[97;42m"}, {301, "\033[90;47m"},
      {304, "\033[90;47m"}, {400, "\033[90;43m"}, {404, "\033[90;43m"}, {499, "\033[90;43m"},
      {500, "\033[97;41m"}, {101, "\033[97;41m"}, {199, "\033[97;41m"}, {600, "\033[97;41m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LogEntry entry{kLogTime, c.status, 1us, "10.0.0.1", "GET", "/", "", nullptr};
    const std::string status = std::to_string(c.status);
    EXPECT_EQ(formatLogLine(entry, true), "[TALLY] 2023/07/21 - 14:05:09 |" + std::string(c.colour) + " " +
                                              status +
                                              " \033[0m|           1µs |        10.0.0.1 "
                                              "|\033[97;44m GET     \033[0m \"/\"\n");
  }
}

TEST_F(LogLineTest, MethodColourFollowsTheMethod) {
  struct Case {
    const char* method;
    const char* colour;
    const char* padded;
  };
  // The match is case-sensitive: "get" is treated like the unlisted TRACE and gets a plain reset
  // in place of a colour. PROPFIND has 8 letters, one more than the column, so it has no padding.
  const Case cases[] = {
      {"GET", "\033[97;44m", "GET    "},     {"POST", "\033[97;46m", "POST   "},
      {"PUT", "\033[90;43m", "PUT    "},     {"DELETE", "\033[97;41m", "DELETE "},
      {"PATCH", "\033[97;42m", "PATCH  "},   {"HEAD", "\033[97;45m", "HEAD   "},
      {"OPTIONS", "\033[90;47m", "OPTIONS"}, {"TRACE", "\033[0m", "TRACE  "},
      {"get", "\033[0m", "get    "},         {"PROPFIND", "\033[0m", "PROPFIND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    LogEntry entry{kLogTime, 200, 1us, "10.0.0.1", c.method, "/", "", nullptr};
    EXPECT_EQ(formatLogLine(entry, true),
              "[TALLY] 2023/07/21 - 14:05:09 |\033[97;42m 200 \033[0m|           1µs |        10.0.0.1 |" +
                  std::string(c.colour) + " " + c.padded + " \033[0m \"/\"\n");
  }
}

TEST_F(LogLineTest, ErrorsForTheLogFollowTheLineNumberedFromOne) {
  // The middle error is not for the log and uses up no number, so the third one becomes #02. A
  // Meta line follows only an error whose second field is not empty.
  const std::vector<RecordedError> errors = {
      {"template \"index.html\" not found", "", true},
      {"decoding failed", "", false},
      {"write: broken pipe", "{\"fd\":7}", true},
  };
  LogEntry entry{kLogTime, 500, 1ms, "10.0.0.1", "GET", "/", "", &errors};
  const std::string head =
      "[TALLY] 2023/07/21 - 14:05:09 | 500 |           1ms |        10.0.0.1 | GET      \"/\"\n";
  EXPECT_EQ(formatLogLine(entry, false), head +
                                             "Error #01: template \"index.html\" not found\n"
                                             "Error #02: write: broken pipe\n"
                                             "     Meta: {\"fd\":7}\n");
}

TEST_F(LogLineTest, ErrorsNotForTheLogLeaveTheLineAlone) {
  // The error's meta text must stay out of the log together with its message.
  const std::vector<RecordedError> errors = {{"decoding failed", "meta", false}};
  LogEntry entry{kLogTime, 400, 1ms, "10.0.0.1", "POST", "/addTask", "", &errors};
  EXPECT_EQ(
      formatLogLine(entry, false),
      "[TALLY] 2023/07/21 - 14:05:09 | 400 |           1ms |        10.0.0.1 | POST     \"/addTask\"\n");
}

TEST_F(LogLineTest, ErrorNumbersKeepTwoDigitsPastNine) {
  // Eleven errors cross from one digit to two: 9 is padded to 09, while 10 and 11 stand as they
  // are.
  std::vector<RecordedError> errors(11, RecordedError{"e", "", true});
  LogEntry entry{kLogTime, 500, 1ms, "10.0.0.1", "GET", "/", "", &errors};
  const std::string line = formatLogLine(entry, false);
  EXPECT_NE(line.find("Error #09: e\nError #10: e\nError #11: e\n"), std::string::npos) << line;
}

// ---------------------------------------------------------------------------

TEST(FormatDuration, ShowsTheLargestFittingUnit) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // Below a minute one unit is used, with trailing zeros dropped: 48300ns is 48.3µs. From 60s on
  // the smaller units are shown even when zero, as in 1m0s and 1h0m0s. The last two cases are the
  // ends of the 64-bit range. The minimum has no positive counterpart in that type, so simply
  // negating it would overflow; its text ends in 808 where the maximum ends in 807.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {48300ns, "48.3µs"},
      {48312ns, "48.312µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {1502us, "1.502ms"},
      {1502345ns, "1.502345ms"},
      {1s, "1s"},
      {2004100us, "2.0041s"},
      {59999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {65s, "1m5s"},
      {65700ms, "1m5.7s"},
      {3600s, "1h0m0s"},
      {3605s, "1h0m5s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {-1500ms, "-1.5s"},
      {-850ns, "-850ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatDuration(c.d), c.text);
  }
}

// ---------------------------------------------------------------------------

class LocalTimeTest : public UtcTest {};

TEST_F(LocalTimeTest, ZeroPadsEveryFieldWithTheGivenSeparator) {
  struct Case {
    std::time_t t;
    const char* separator;
    const char* text;
  };
  // The third time has a single digit in every field after the year, so a missing zero would show.
  // The last is negative, a moment before 1970.
  const Case cases[] = {
      {1689948309, " - ", "2023/07/21 - 14:05:09"},
      {1689948309, " ", "2023/07/21 14:05:09"},
      {1672628645, " - ", "2023/01/02 - 03:04:05"},
      {-2203613633, " - ", "1900/03/04 - 05:06:07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatLocalTime(system_clock::from_time_t(c.t), c.separator), c.text);
  }
}

TEST_F(LocalTimeTest, CutsFractionsOfASecondOff) {
  EXPECT_EQ(formatLocalTime(kLogTime + 999ms, " - "), "2023/07/21 - 14:05:09");
  // Half a second before the epoch belongs to the second that began at 23:59:59. Cutting towards
  // zero would give 1970/01/01 - 00:00:00 instead.
  EXPECT_EQ(formatLocalTime(system_clock::from_time_t(0) - 500ms, " - "), "1969/12/31 - 23:59:59");
}

TEST_F(LocalTimeTest, FollowsAChangeOfZoneWithinTheSameSecond) {
  EXPECT_EQ(formatLocalTime(kLogTime, " - "), "2023/07/21 - 14:05:09");
  // In a POSIX TZ string the sign is reversed: "-2" lies two hours east of UTC, so 14:05:09
  // becomes 16:05:09. The instant is the same as above, so text remembered for that second alone
  // would come out wrong here.
  ScopedEnv east("TZ", "XYZ-2");
  EXPECT_EQ(formatLocalTime(kLogTime, " - "), "2023/07/21 - 16:05:09");
}

// ---------------------------------------------------------------------------

// Standard output sent somewhere else for as long as the object lives.
class StdoutRedirect {
 public:
  // Flushing before dup2 sends text already buffered by stdio to the old destination. The
  // descriptor passed in still belongs to the caller; descriptor 1 becomes a second reference to
  // the same open file.
  explicit StdoutRedirect(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    // Flushed while the redirect still holds, so that text printed during it does not end up on
    // the real standard output.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  int saved_;
};

// Owns one descriptor and closes it on destruction; a negative value means there is none. Copying
// is forbidden because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(ColourWanted, OnATerminalUnlessTermSaysDumb) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    // No Fd owns the master yet at this point, so it is closed by hand before the skip returns.
    if (master >= 0) ::close(master);
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  Fd masterFd(master);
  Fd terminal(::open(::ptsname(master), O_RDWR | O_NOCTTY));
  ASSERT_GE(terminal.get(), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Fd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);

  struct Case {
    const char* name;
    bool onTerminal;
    const char* term;
    bool wanted;
  };
  // On a terminal, "dumb" alone turns colour off here; a missing or empty TERM does not. On a pipe
  // the answer is no whatever TERM says.
  const Case cases[] = {
      {"terminal with xterm", true, "xterm-256color", true}, {"terminal with dumb", true, "dumb", false},
      {"terminal without TERM", true, nullptr, true},        {"terminal with an empty TERM", true, "", true},
      {"pipe without TERM", false, nullptr, false},          {"pipe with xterm", false, "xterm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv term("TERM", c.term);
    bool wanted = false;
    {
      // The redirect covers just the call. The check comes after the block, so that a failure
      // message reaches the real output and not the pipe or the pseudo-terminal.
      StdoutRedirect redirect(c.onTerminal ? terminal.get() : pipeWrite.get());
      wanted = colourWanted();
    }
    EXPECT_EQ(wanted, c.wanted);
  }
}

// ---------------------------------------------------------------------------

// A request through the logger and one handler, with clocks the test moves.
class RequestLoggerTest : public UtcTest {
 protected:
  RequestLoggerTest() {
    request.method = "GET";
    request.path = "/getTasks";
    request.clientAddress = "10.1.2.3";
    request.routed = steadyClock;
  }

  LoggerOptions options(bool colour = false) {
    LoggerOptions o;
    o.colour = colour;
    // The line arrives as a view, so a copy is stored. The two clock callbacks below read the
    // members when called, which lets a handler move time between two readings.
    o.write = [this](std::string_view line) { lines.emplace_back(line); };
    o.now = [this] { return wallClock; };
    o.monotonic = [this] { return steadyClock; };
    return o;
  }

  // Routes a request now, runs the chain and then completes the request as
  // the server does after sending.
  void serve(const Handler& handler, std::string_view sendError = {}) {
    request.routed = steadyClock;
    chain = {requestLogger(options()), handler};
    Context c(request, chain);
    c.next();
    // This makes an empty `lines` a precondition: a test that serves more than once has to clear
    // it in between.
    EXPECT_TRUE(lines.empty()) << "written before the reply went out";
    c.complete(sendError);
  }

  http::Request request;
  HandlerChain chain;
  std::vector<std::string> lines;
  system_clock::time_point wallClock = kLogTime;
  // Starts well away from zero, so a latency measured from the clock's epoch would show as 1000
  // hours or more.
  std::chrono::steady_clock::time_point steadyClock{1000h};
};

TEST_F(RequestLoggerTest, WritesOneLineWhenTheReplyHasGone) {
  request.query = "page=2";
  serve([this](Context& c) {
    // The clocks move by different amounts on purpose: a latency taken from the wall clock would
    // read 1s here.
    steadyClock += 48300ns;
    wallClock += 1s;  // the line carries the completion time
    c.status(404);
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[TALLY] 2023/07/21 - 14:05:10 | 404 |        48.3µs |        10.1.2.3 | GET      "
            "\"/getTasks?page=2\"\n");
}

// The server makes the Context when it routes the request; a blocking
// route's chain may then wait for a free worker, and a GET tried in place
// first runs again on a new Context. Both waits are the client's.
TEST_F(RequestLoggerTest, TimesTheRequestFromItsRoutingNotFromItsChain) {
  chain = {requestLogger(options()), [this](Context& c) {
             steadyClock += 1ms;
             c.status(200);
           }};
  {
    // A try in place that gave up before the logger ran.
    const Context tried(request, chain);
  }
  steadyClock += 2s;  // waiting for a worker
  Context c(request, chain);
  c.next();
  steadyClock += 20ms;  // sending
  c.complete({});
  ASSERT_EQ(lines.size(), 1u);
  // 2s of waiting, 1ms in the handler and 20ms of sending add up to 2.021s, all counted from the
  // routed time set in the fixture's constructor.
  EXPECT_NE(lines[0].find("|        2.021s |"), std::string::npos) << lines[0];
}

// A quiet route (one that monitors poll) gets no line, but both kinds are
// measured, with the latency their line shows.
TEST_F(RequestLoggerTest, AQuietRouteHasNoLineButIsMeasuredAsEveryOther) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    lines.clear();
    // The clock has moved on by 3ms after the first pass; without a new routed time the second
    // pass would measure 6ms.
    request.routed = steadyClock;
    Route route;
    route.quiet = quiet;
    std::vector<std::pair<int, nanoseconds>> measured;
    LoggerOptions o = options();
    o.measured = [&](const Context& done, nanoseconds latency) {
      // The callback must see the context's own route, compared by address. `route` is declared
      // before the context and so outlives it.
      EXPECT_EQ(done.route(), &route);
      measured.emplace_back(done.response.status, latency);
    };
    chain = {requestLogger(std::move(o)), [this](Context& c) {
               steadyClock += 3ms;
               c.status(503);
             }};
    Context c(request, chain);
    c.setRoute(&route);
    c.next();
    c.complete({});
    EXPECT_EQ(lines.size(), quiet ? 0u : 1u);
    ASSERT_EQ(measured.size(), 1u);
    EXPECT_EQ(measured[0].first, 503);
    EXPECT_EQ(measured[0].second, 3ms);
  }
}

TEST_F(RequestLoggerTest, ListsTheErrorsRecordedForTheLog) {
  // No clock moves in this handler, hence 0s. The error not meant for the log comes first, yet the
  // second one is numbered #01.
  serve([](Context& c) {
    c.recordError({"decoding failed", "", false});
    c.recordError({"render failed", "index.html", true});
    c.status(500);
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[TALLY] 2023/07/21 - 14:05:09 | 500 |            0s |        10.1.2.3 | GET      \"/getTasks\"\n"
            "Error #01: render failed\n"
            "     Meta: index.html\n");
}

TEST_F(RequestLoggerTest, AFailedSendIsListedUnderTheLine) {
  // The send error is passed to complete() after the chain has finished, and the status stays 200
  // since the handler set none.
  serve([](Context&) {}, "write: broken pipe");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[TALLY] 2023/07/21 - 14:05:09 | 200 |            0s |        10.1.2.3 | GET      \"/getTasks\"\n"
            "Error #01: write: broken pipe\n");
}

TEST_F(RequestLoggerTest, LatenciesBeyondAMinuteAreCutToWholeSeconds) {
  struct Case {
    nanoseconds latency;
    const char* shown;
  };
  // The fraction is cut, not rounded: 65700ms shows as 1m5s, and 60500ms as 1m0s. formatDuration
  // itself keeps it and gives 1m5.7s, so the cut is made outside that function. Below a minute the
  // fraction stays, as in 59.5s.
  const Case cases[] = {
      {59500ms, "59.5s"}, {60s, "1m0s"}, {60500ms, "1m0s"}, {65700ms, "1m5s"}, {3605900ms, "1h0m5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    lines.clear();
    serve([&](Context&) { steadyClock += c.latency; });
    ASSERT_EQ(lines.size(), 1u);
    // The space in front and the bar behind pin down the whole column, so 1m5.7s would not pass
    // for 1m5s.
    EXPECT_NE(lines[0].find(std::string(" ") + c.shown + " | "), std::string::npos) << lines[0];
  }
}

TEST_F(RequestLoggerTest, LogsEvenWhenAHandlerThrows) {
  chain = {requestLogger(options()), [](Context& c) {
             c.status(503);
             throw std::runtime_error("boom");
           }};
  Context c(request, chain);
  // The exception passes through the logger to the caller. The line still comes from complete(),
  // with the status set before the throw.
  EXPECT_THROW(c.next(), std::runtime_error);
  c.complete({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("| 503 |"), std::string::npos) << lines[0];
}

TEST_F(RequestLoggerTest, ColoursWhenAskedTo) {
  chain = {requestLogger(options(true)), [](Context&) {}};
  Context c(request, chain);
  c.next();
  c.complete({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[TALLY] 2023/07/21 - 14:05:09 |\033[97;42m 200 \033[0m|            0s |        10.1.2.3 "
            "|\033[97;44m GET     \033[0m \"/getTasks\"\n");
}

TEST_F(RequestLoggerTest, WritesToStandardOutputByDefault) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Fd pipeRead(pipeFds[0]);
  {
    // The scope closes both write ends before the pipe is read: the redirect goes first and gives
    // descriptor 1 back, then this one closes. If either stayed open, the read loop below would
    // never see the end and would hang.
    Fd pipeWrite(pipeFds[1]);
    LoggerOptions o = options();
    // An empty write function selects the default, the shared writer for standard output.
    o.write = nullptr;
    chain = {requestLogger(std::move(o)), [](Context&) {}};
    Context c(request, chain);
    c.next();
    StdoutRedirect redirect(pipeWrite.get());
    c.complete({});
    // Flushed while the redirect is alive; a line still held by the writer would otherwise miss
    // the pipe.
    standardOutputLines().flush();
  }
  std::string out;
  char buffer[512];
  // read returns 0 once the pipe is empty and no write end is left, or a negative value on error;
  // both end the loop.
  for (ssize_t n; (n = ::read(pipeRead.get(), buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(
      out,
      "[TALLY] 2023/07/21 - 14:05:09 | 200 |            0s |        10.1.2.3 | GET      \"/getTasks\"\n");
}

}  // namespace
}  // namespace tally::web
