// A write that needs a session is judged on its head: without a live session
// no "100 Continue" goes out, the body is never read, the handler answers 401
// as to any request without one (so the log has its line) and the
// connection closes, since the unread body still stands between this
// request and the next.

#include "support/reliability.hpp"

#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

class Admission : public ::testing::Test {
 protected:
  RunningService service_;
};

TEST_F(Admission, AWriteWithoutASessionIsAnsweredBeforeItsBodyIsAsked) {
  const std::string cookie = "Cookie: " + service_.cookie() + "\r\n";
  const std::string completion = R"({"uid":2,"tid":1,"time":"2026-05-01T10:00:00.000Z","pointsGained":5})";
  const std::string activity = R"({"tid":0,"name":"admitted","points":1})";
  struct Case {
    const char* name;
    const char* path;
    std::string headers;
    const std::string& body;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"no cookie", "/completeTask", "", completion, false},
      {"a cookie that names no session", "/completeTask", "Cookie: tally_session=nothing\r\n", completion,
       false},
      {"a live session sent by a page of another site", "/completeTask",
       cookie + "Sec-Fetch-Site: cross-site\r\n", completion, false},
      {"an activity without a cookie", "/addTask", "", activity, false},
      {"a live session", "/completeTask", cookie, completion, true},
      {"an activity with a live session", "/addTask", cookie, activity, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket socket(service_.port());
    socket.send(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: localhost\r\n" + c.headers +
                "Expect: 100-continue\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n");
    const std::string first = socket.readUntil("\r\n\r\n", 10s);
    if (!c.admitted) {
      EXPECT_EQ(statusOf(first), 401) << first;
      EXPECT_TRUE(socket.closedByServer(5s)) << "the connection stayed open with the body unread";
      continue;
    }
    EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
    socket.send(c.body);
    EXPECT_EQ(statusOf(socket.readUntil("\r\n\r\n", 10s)), 200);
  }
  // The refusals came from the handlers, and so have their log lines.
  EXPECT_TRUE(service_.server().waitForOutput("| 401 |", 10s));
  EXPECT_EQ(countRows(service_.database(), "SELECT count(*) FROM history"), 1);
  EXPECT_EQ(countRows(service_.database(), "SELECT count(*) FROM activities WHERE name = 'admitted'"), 1);
}

// Were the connection kept open, the unread body would be read as the next
// request.
TEST_F(Admission, AnUnreadBodyNeverRunsAsARequest) {
  const std::string inside = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  RawSocket socket(service_.port());
  socket.send("POST /completeTask HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
              std::to_string(inside.size()) + "\r\n\r\n" + inside);
  EXPECT_EQ(statusOf(socket.readUntil("\r\n\r\n", 10s)), 401);
  EXPECT_TRUE(socket.closedByServer(5s));
  EXPECT_EQ(request(service_.port(), "GET", "/getTasks?after=unread").status, 200);
  ASSERT_TRUE(service_.server().waitForOutput("/getTasks?after=unread", 10s));
  EXPECT_EQ(service_.server().out().find("/smuggled"), std::string::npos);
}

}  // namespace
}  // namespace tally::testing
