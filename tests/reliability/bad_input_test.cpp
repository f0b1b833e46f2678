// Requests that are malformed, too big, too slow or built to cost the server
// more than they are worth, sent as raw bytes. Each must get its refusal (or
// a plain answer) and leave the server serving everyone else.

#include "support/reliability.hpp"

#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

// One request and the status it must get. The bytes go out exactly as written, so a case may be
// broken HTTP, and they are a std::string rather than a C string so that a NUL inside them is sent
// instead of ending them.
struct RawCase {
  const char* name;
  std::string bytes;
  int status;  // of the reply
};

// Takes the Content-Length from the body itself, so the framing is right and only the path or body
// is on trial: post("/login", "{}") declares 2 bytes. It sends no "Connection: close", so a reader
// should stop at a marker such as the end of the head rather than wait for the server to hang up.
std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Each extra header must bring its own line end, because the last "\r\n" here is the blank line
// that closes the head. "Connection: close" lets a caller read until the server closes.
std::string get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers + "\r\n";
}

class BadInput : public ::testing::Test {
 protected:
  // Sends each case on a connection of its own, checks its status, and that
  // a well-formed request is still answered right after it.
  void expectAnswers(const std::vector<RawCase>& cases) {
    for (const RawCase& c : cases) {
      SCOPED_TRACE(c.name);
      RawSocket socket(service_.port());
      socket.send(c.bytes);
      // Reading stops at the blank line after the head. That is enough for the status and the
      // headers, and it works whether or not the server keeps the connection open afterwards.
      const std::string reply = socket.readUntil("\r\n\r\n", 10s);
      // Only the first 200 bytes of the reply are printed on failure, which keeps the message
      // readable.
      EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 200);
      // A refused host carries two more promises than the other refusals: the reply has an
      // explicitly empty body, and the server closes the connection itself.
      if (c.status == 421) {
        EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
        EXPECT_TRUE(socket.closedByServer(5s)) << "the connection stayed open";
      }
      EXPECT_EQ(request(service_.port(), "GET", "/getTasks").status, 200);
    }
  }

  // gtest builds a new fixture for each test, so each one gets a service of its own. Tests here
  // rely on that: the first person they add is uid 3, and counts of rows or log lines start
  // without those of another test.
  RunningService service_;
};

// All but the last case are refused by the HTTP parsing, before routing. "BREW / HTTP/1.1" is well
// formed, so it passes the parser and gets 404 from the routing instead.
TEST_F(BadInput, MalformedRequestLinesAndHeadersAre400) {
  // Ends its own line only. A case that uses it adds the blank line itself, or further headers
  // first and then the blank line.
  const std::string h = "Host: localhost\r\n";
  // The two strings with a NUL give their length, since the constructor would otherwise stop at
  // the NUL: "GET /a", the NUL, "b HTTP/1.1" and the line end make 6 + 1 + 10 + 2 = 19 bytes, and
  // the longer one makes 45. Change such a text and its number must change too. The "HTTP/0.9
  // form" has no blank line, so its 400 has to come from the request line alone.
  expectAnswers({
      {"not HTTP at all", "GARBAGE\r\n\r\n", 400},
      {"method only", "GET\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"HTTP/0.9 form", "GET /\r\n", 400},
      {"unknown major version", "GET / HTTP/2.0\r\n" + h + "\r\n", 400},
      {"two-digit version", "GET / HTTP/11.1\r\n" + h + "\r\n", 400},
      {"space inside the target", "GET /a b HTTP/1.1\r\n" + h + "\r\n", 400},
      {"tabs between the parts", "GET\t/\tHTTP/1.1\r\n" + h + "\r\n", 400},
      {"line feeds without carriage returns", "GET / HTTP/1.1\nHost: localhost\n\n", 400},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n", 19) + h + "\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n" + h + "\r\n", 400},
      {"authority target", "CONNECT localhost:80 HTTP/1.1\r\n" + h + "\r\n", 400},
      {"malformed escape", "GET /scripts/%zz HTTP/1.1\r\n" + h + "\r\n", 400},
      {"cut-off escape", "GET /scripts/a% HTTP/1.1\r\n" + h + "\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host headers in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"header without a colon", "GET / HTTP/1.1\r\n" + h + "Broken\r\n\r\n", 400},
      {"space inside a header name", "GET / HTTP/1.1\r\n" + h + "Bad Name: v\r\n\r\n", 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"NUL in a header value", std::string("GET / HTTP/1.1\r\nHost: localhost\r\nX-A: a\0b\r\n\r\n", 45),
       400},
      {"control byte in a header value", "GET / HTTP/1.1\r\n" + h + "X-A: a\x01z\r\n\r\n", 400},
      {"length that is no number", "POST /login HTTP/1.1\r\n" + h + "Content-Length: abc\r\n\r\n", 400},
      {"negative length", "POST /login HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", 400},
      {"two lengths", "POST /login HTTP/1.1\r\n" + h + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400},
      {"two lengths in one header", "POST /login HTTP/1.1\r\n" + h + "Content-Length: 2, 3\r\n\r\n{}", 400},
      {"length beyond 64 bits",
       "POST /login HTTP/1.1\r\n" + h + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"length and chunked together",
       "POST /login HTTP/1.1\r\n" + h + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked and a length together",
       "POST /login HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n0\r\n\r\n",
       400},
      {"chunked twice in two lines",
       "POST /login HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"unknown transfer coding", "POST /login HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"malformed chunk size", "POST /login HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"method nobody routes", "BREW / HTTP/1.1\r\n" + h + "\r\n", 404},
  });
}

// Heads whose body could end in two places, depending on who reads them:
// each one carries a request of its own behind what the server would take as
// its body ("/smuggled"), and a proxy in front could have read it either way.
// Each is refused, the connection closed, and the request behind it never
// runs. /logout would answer 204 to any of them that got through.
TEST_F(BadInput, AmbiguousFramingIs400AndWhatFollowsNeverRuns) {
  // A complete request in itself, so a server that took the bytes behind the first request as the
  // next one could run it at once. Its path appears in no other request of this test, which makes
  // it easy to look for in the log.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Holds the request line and the Host without the blank line: each case adds the headers on
  // trial and ends the head itself.
  const std::string logout = "POST /logout HTTP/1.1\r\nHost: localhost\r\n";
  // The chunk of size 0 that ends a chunked body. It stands in cases whose coding list ends in
  // chunked, so that a reader who honours the chunks finds the body finished exactly where the
  // second request begins.
  const std::string lastChunk = "0\r\n\r\n";
  // Each pair is a name for the trace and the bytes to send. With "Content-Length: 2" and "{}",
  // for example, a reader that goes by the length takes two bytes as the body and meets "GET
  // /smuggled" next, while one that goes by the coding sees something else.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"chunked then identity, with a length",
       logout + "Transfer-Encoding: chunked, identity\r\nContent-Length: 2\r\n\r\n{}" + smuggled},
      {"identity, with a length",
       logout + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}" + smuggled},
      {"a coding that only ends in chunked", logout + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled},
      {"an unknown coding", logout + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"chunked in quotation marks", logout + "Transfer-Encoding: \"chunked\"\r\n\r\n" + smuggled},
      {"an empty coding", logout + "Transfer-Encoding: \r\n\r\n" + smuggled},
      {"only commas", logout + "Transfer-Encoding: , ,\r\n\r\n" + smuggled},
      {"chunked twice in one line", logout + "Transfer-Encoding: chunked, chunked\r\n\r\n" + smuggled},
      {"an unknown coding before chunked",
       logout + "Transfer-Encoding: gzip, chunked\r\n\r\n" + lastChunk + smuggled},
      {"an unknown coding in a line of its own",
       logout + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + lastChunk + smuggled},
      {"a folded Transfer-Encoding",
       logout + "Transfer-Encoding:\r\n chunked\r\n\r\n" + lastChunk + smuggled},
      {"a Transfer-Encoding folded with a tab",
       logout + "Transfer-Encoding: gzip,\r\n\tchunked\r\n\r\n" + lastChunk + smuggled},
      {"another header folded", logout + "X-Note: one\r\n two\r\nContent-Length: 0\r\n\r\n" + smuggled},
      {"chunked in HTTP/1.0",
       "POST /logout HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           lastChunk + smuggled},
  };
  // Numbers the markers from 1 to 14. With one marker for every round, the wait below would be
  // satisfied by the line of an earlier round and would prove nothing about this one. That
  // "after=1" also begins "after=10" does no harm, since the shorter one is waited for first.
  int n = 0;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    RawSocket socket(service_.port());
    socket.send(bytes);
    const std::string reply = socket.readUntil("\r\n\r\n", 10s);
    EXPECT_EQ(statusOf(reply), 400) << reply.substr(0, 200);
    EXPECT_TRUE(socket.closedByServer(5s)) << "the connection stayed open";
    // The server's own line for a later request: had the smuggled one run,
    // its line would be out by then.
    const std::string marker = "/getTasks?after=" + std::to_string(++n);
    // Sent on another connection once the first is closed, so its log line comes after anything
    // the first connection could have set off.
    EXPECT_EQ(request(service_.port(), "GET", marker).status, 200);
    // An ASSERT, because the check below only means something once the marker is out: looking for
    // a path in a log that has not caught up would pass whatever had run.
    ASSERT_TRUE(service_.server().waitForOutput(marker, 10s));
    EXPECT_EQ(service_.server().out().find("/smuggled"), std::string::npos) << "the request behind it ran";
  }
}

// The head read in as many pieces as it has bytes: the fold must be found
// however the reads cut it.
TEST_F(BadInput, AFoldIsFoundWhenTheHeadComesAByteAtATime) {
  // The line end after "gzip," followed by a space is the fold. Taken line by line, the header
  // would name only gzip; with the fold joined, it would be "gzip, chunked". The head is 78 bytes
  // long, so the fold falls across several reads.
  const std::string head =
      "POST /logout HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n";
  RawSocket socket(service_.port());
  for (const char byte : head) {
    // A failed send would mean the server had hung up before it had the whole head, and the test
    // would then no longer show what it is for.
    ASSERT_TRUE(socket.send(std::string_view(&byte, 1)));
    // The pause gives the server time to read each byte by itself. Without it, several bytes could
    // wait in the socket buffer and arrive in one read.
    std::this_thread::sleep_for(1ms);
  }
  // The body a chunked reading would expect, so that a server that missed the fold would have a
  // complete request to answer. The result of the send is not checked, because the 400 may already
  // be on its way by then.
  socket.send("0\r\n\r\n");
  EXPECT_EQ(statusOf(socket.readUntil("\r\n\r\n", 10s)), 400);
}

// A page on another site that has its own name point at this machine makes
// the browser send that name as the Host; such requests are refused before
// any handler runs (a 421 line in the log, no body, the connection closed).
// The names the service does answer for pass in any letter case, with a
// trailing dot, and in an absolute target's authority.
TEST_F(BadInput, OnlyTheServicesOwnHostsAreServed) {
  // The port is known only once the service runs, and a Host that names a port passes only with
  // this one: "localhost:1" below is refused although the name is right.
  const std::string port = std::to_string(service_.port());
  const std::string cookie = service_.cookie();
  // Unlike get(), it adds no Host, since that is what the cases vary. The caller passes complete
  // header lines, each with its line end, or none at all, as in the HTTP/1.0 case without a Host.
  const auto getAs = [](const std::string& target, const std::string& headers, const char* version = "1.1") {
    return "GET " + target + " HTTP/" + version + "\r\n" + headers + "Connection: close\r\n\r\n";
  };
  // The password is wrong on purpose. The body is an ordinary login, so a 421 can only come from
  // the Host and not from the shape of the form.
  const std::string login = R"({"name":"tester","password":"wrong"})";
  // Three groups. A Host that is well formed but not the service's gets 421, the service's own
  // names get 200, and text that is no host and port at all gets 400. So port 1 is a 421, while
  // 65536, which no port can be, is a 400. With an absolute target its authority decides in both
  // directions: a foreign one is refused despite a good Host, and a good one passes despite a
  // foreign Host.
  expectAnswers({
      {"another site's name, with a session, as the same origin",
       getAs("/getHistory", "Host: rebind.attacker.example:" + port + "\r\nCookie: " + cookie +
                                "\r\nSec-Fetch-Site: same-origin\r\n"),
       421},
      {"a login through another site's name",
       "POST /login HTTP/1.1\r\nHost: rebind.attacker.example:" + port +
           "\r\nContent-Length: " + std::to_string(login.size()) + "\r\nConnection: close\r\n\r\n" + login,
       421},
      {"another site's name without a port", getAs("/getTasks", "Host: rebind.attacker.example\r\n"), 421},
      {"the service's name with another port", getAs("/getTasks", "Host: localhost:1\r\n"), 421},
      {"an address the service does not name", getAs("/getTasks", "Host: 10.0.0.1:" + port + "\r\n"), 421},
      {"a name that only begins like the service's",
       getAs("/getTasks", "Host: localhost.attacker.example\r\n"), 421},
      {"an empty Host", getAs("/getTasks", "Host:\r\n"), 421},
      {"an absolute target naming another site",
       getAs("http://rebind.attacker.example:" + port + "/getTasks", "Host: 127.0.0.1:" + port + "\r\n"),
       421},
      {"another site's name in HTTP/1.0", getAs("/getTasks", "Host: rebind.attacker.example\r\n", "1.0"),
       421},

      {"localhost with the port", getAs("/getTasks", "Host: localhost:" + port + "\r\n"), 200},
      {"127.0.0.1 without a port", getAs("/getTasks", "Host: 127.0.0.1\r\n"), 200},
      {"upper case and a trailing dot", getAs("/getTasks", "Host: LocalHost.:" + port + "\r\n"), 200},
      {"IPv6 loopback", getAs("/getTasks", "Host: [::1]:" + port + "\r\n"), 200},
      {"IPv6 loopback written out", getAs("/getTasks", "Host: [0:0:0:0:0:0:0:1]:" + port + "\r\n"), 200},
      {"an absolute target naming the service, whatever the Host",
       getAs("http://localhost:" + port + "/getTasks", "Host: rebind.attacker.example\r\n"), 200},
      {"HTTP/1.0 without a Host", getAs("/getTasks", "", "1.0"), 200},

      {"a space in the Host", getAs("/getTasks", "Host: local host\r\n"), 400},
      {"user information in the Host", getAs("/getTasks", "Host: attacker@localhost\r\n"), 400},
      {"a port with letters", getAs("/getTasks", "Host: localhost:80a\r\n"), 400},
      {"a port past 65535", getAs("/getTasks", "Host: localhost:65536\r\n"), 400},
      {"two ports", getAs("/getTasks", "Host: localhost:1:" + port + "\r\n"), 400},
      {"an IPv6 address without its bracket", getAs("/getTasks", "Host: [::1:" + port + "\r\n"), 400},
      {"user information in an absolute target",
       getAs("http://attacker@localhost:" + port + "/getTasks", "Host: localhost\r\n"), 400},
  });
  // The refusals were logged, with the name asked for.
  ASSERT_TRUE(service_.server().waitForOutput("| 421 |", 10s));
  // The name is looked for with its port and in quotation marks, so it must stand in the log as
  // the request gave it.
  EXPECT_NE(service_.server().out().find("\"rebind.attacker.example:" + port + "\""), std::string::npos)
      << service_.server().out();
}

// The debug line of a redirect shows the query as sent, which may hold any
// byte: it is quoted as the request log quotes a path.
TEST_F(BadInput, ARedirectsDebugLineQuotesControlCharacters) {
  // The literal below is in two parts because a hex escape takes in every hex digit that follows:
  // written as one, "\x9b2J" would be read as the escape \x9b2 and a J, not as the byte 9b and the
  // text 2J.
  RawSocket socket(service_.port());
  // U+009B, the one-byte form of ESC [, in UTF-8: the parser lets bytes
  // from 0x80 on through in a target.
  socket.send(
      get("/getTasks/?x=\xc2\x9b"
          "2J"));
  // The slash at the end of the path brings the redirect. The target loses the slash and keeps the
  // query, as the line looked for below shows.
  EXPECT_EQ(statusOf(socket.readUntil("\r\n\r\n", 10s)), 301);
  // The server writes its log on its own time, so the line must be waited for before the output is
  // copied and searched.
  ASSERT_TRUE(service_.server().waitForOutput("redirecting request 301", 10s));
  const std::string out = service_.server().out();
  // The raw pair of bytes must be absent from the whole output so far, not just from the
  // redirect's line.
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << "a raw CSI reached the terminal";
  EXPECT_NE(out.find(R"("/getTasks?x=\u009b2J")"), std::string::npos) << out;
}

// A head can be too big in several ways: one long target, one long value, many short lines, or no
// end at all. Each has to run into the limit by itself.
TEST_F(BadInput, HeadsOverTheLimitAre431) {
  std::string manyHeaders = "GET / HTTP/1.1\r\nHost: localhost\r\n";
  // No single line is long here, only their sum is: each takes 23 bytes and its digits, so the
  // 3000 come to 79,890 bytes, more than the 70 KiB that the long target and the long value use.
  for (int i = 0; i < 3000; ++i) manyHeaders += "X-Header-" + std::to_string(i) + ": some value\r\n";
  // The last case never sends the blank line. Its 431 therefore has to come while the head is
  // still being read, as a server that waited for the end first would not answer in time.
  expectAnswers({
      {"long target", get("/" + std::string(70 * 1024, 'a')), 431},
      {"long header value", get("/", "X-Big: " + std::string(70 * 1024, 'b') + "\r\n"), 431},
      {"many headers", manyHeaders + "\r\n", 431},
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: localhost\r\nX-A: " + std::string(200 * 1024, 'c'),
       431},
  });
}

// The limit is 1024 * 1024 = 1048576 bytes. A declared length can be refused from the head alone,
// while a chunked body shows its size only as the chunks come, so both ways are tried, and then
// the largest body that passes.
TEST_F(BadInput, BodiesOverTheLimitAre413BeforeTheyAreRead) {
  const std::string h = "POST /login HTTP/1.1\r\nHost: localhost\r\n";
  std::string manyChunks = h + "Transfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal, so "10000" announces 65536 bytes, the same as 0x10000 in the C++
  // code. Sixteen of them make exactly the limit and the seventeenth goes over it; twenty make
  // 1310720 bytes.
  for (int i = 0; i < 20; ++i) manyChunks += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  manyChunks += "0\r\n\r\n";
  // 1048577 is the limit plus one. In the last case FFFFFFFF announces 4294967295 bytes and only
  // three follow, so the size line alone must be enough for the refusal.
  expectAnswers({
      // Only a few bytes of the declared body are sent: the reply comes first.
      {"declared length one over", h + "Content-Length: 1048577\r\n\r\n{\"name\"", 413},
      {"declared length of a gigabyte", h + "Content-Length: 1073741824\r\n\r\n", 413},
      {"chunks adding up to more", manyChunks, 413},
      {"one huge chunk announced", h + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nabc", 413},
  });
  // A body of exactly the limit is read and decoded.
  const std::string atLimit = "{}" + std::string(1024 * 1024 - 2, ' ');
  // The two braces and 1048574 spaces make 1048576 bytes, and spaces after a JSON value are
  // allowed. The 404 is the login's own answer for a name it does not know, so it shows that the
  // body passed the limit and the parser and reached the handler.
  expectAnswers({{"body of exactly the limit", post("/login", atLimit), 404}});
}

// Follows bytes that are not valid UTF-8 along two ways out of the server: back in the JSON of a
// reply, and into the line the log writes for a path.
TEST_F(BadInput, InvalidUtf8IsReplacedOrQuotedNeverPassedOn) {
  const std::string name = "\xff\xfe\xc0\xaf\xed\xa0\x80";
  RawSocket login(service_.port());
  login.send(post("/login", R"({"name":")" + name + R"(","password":"x"})"));
  // Reads on to the closing brace, because the check is on the name in the reply's body, and
  // stopping after the head could miss it.
  const std::string reply = login.readUntil("}", 10s);
  // The login treats the name as one it does not know. The bad bytes are no reason for a 400 here.
  EXPECT_EQ(statusOf(reply), 404);
  EXPECT_EQ(reply.find(name), std::string::npos) << "the bytes came back as sent";
  // These three bytes are U+FFFD, the replacement character, in UTF-8. Finding it shows that the
  // name was echoed in repaired form, not merely left out.
  EXPECT_NE(reply.find("\xef\xbf\xbd"), std::string::npos) << reply;

  RawSocket path(service_.port());
  // Mixes escaped bytes with a raw one, so both the decoding of escapes and the bytes passed
  // through as they are get their turn.
  path.send(get("/scripts/%ff%fe\xff.js"));
  // Reading to the end works because get() asks the server to close.
  EXPECT_EQ(statusOf(path.readUntilClosed(10s)), 404);
  // The log puts the path in quotation marks, so .js followed by one marks the end of this path in
  // its line.
  ASSERT_TRUE(service_.server().waitForOutput(".js\"", 10s));
  const std::string out = service_.server().out();
  EXPECT_EQ(out.find("\xff\xfe"), std::string::npos) << "the log line carries raw invalid bytes";
  // In this literal the backslashes are escaped, so it looks for the visible text \xff\xfe, where
  // the check before it looks for the two bytes themselves.
  EXPECT_NE(out.find("\\xff\\xfe"), std::string::npos) << out;
}

// Apart from the megabyte of brackets, which is exactly at the body limit, the bodies are well
// below it. The refusals are therefore about depth and not about size.
TEST_F(BadInput, DeeplyNestedJsonIsRefusedWithoutExhaustingTheStack) {
  std::string objects;
  // Each round adds 5 characters, so the whole is 500000 bytes of objects that are opened and
  // never closed.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  // The 5000 arrays sit in a member the login form does not know. The parser still has to walk
  // through them to find the end of the object.
  std::string withinDepth = R"({"name":"x","deep":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // Here 400 means that the JSON was refused, and 404 that it was read and the login found nobody
  // called x. The last case thus guards against a depth limit so strict that ordinary nesting
  // fails.
  expectAnswers({
      {"a megabyte of open brackets", post("/login", std::string(1024 * 1024, '[')), 400},
      {"a hundred thousand open objects", post("/login", objects), 400},
      {"brackets that close again", post("/login", std::string(200000, '[') + std::string(200000, ']')), 400},
      {"deep but within the limit, in a skipped member", post("/login", withinDepth), 404},
  });
}

// The ranges of a request are honoured only while they cost no more than
// the file: too many of them, or ones that overlap, get the whole file once.
TEST_F(BadInput, ManyOrOverlappingRangesCostNoMoreThanTheFile) {
  // Big enough that serving ranges piece by piece would stand out clearly in the server's memory,
  // yet cheap to send whole many times over.
  const std::size_t size = 4 * 1024 * 1024;
  writeFile(service_.dir() / "scripts/big.bin", std::string(size, 'z'));
  // The ranges are 0-0, 2-2, 4-4 and so on up to 200-200: single bytes that neither overlap nor
  // touch. Only their number, 101, can be the reason to set them aside.
  std::string tooMany = "bytes=";
  for (int i = 0; i < 101; ++i)
    tooMany += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  // The opposite case: one range fewer than above, but each "0-" runs from the first byte to the
  // last, so it is the overlap that must be noticed.
  std::string overlapping = "bytes=";
  for (int i = 0; i < 100; ++i) overlapping += (i ? "," : "") + std::string("0-");

  // Sends eight requests at once and expects the whole file from each. An empty range stands for a
  // request without a Range header, so the warm-up and the measured rounds share this code. A 200
  // rather than a 206 shows that the ranges were ignored.
  const auto fetch = [&](const std::string& range) {
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 8; ++i) {
      // The launch policy matters: without it, std::async may put a call off until get() is
      // called, and the requests would then run one after another. Capturing by reference works
      // because each future is waited for before fetch returns.
      replies.push_back(std::async(std::launch::async, [&] {
        if (range.empty()) return request(service_.port(), "GET", "/scripts/big.bin");
        return request(service_.port(), "GET", "/scripts/big.bin", "", {{"Range", range}});
      }));
    }
    for (auto& r : replies) {
      const HttpReply reply = r.get();
      EXPECT_EQ(reply.status, 200) << range.substr(0, 40);
      EXPECT_EQ(reply.body.size(), size);
    }
  };
  // Warm-up: whole-file replies, as many at once as below.
  for (int round = 0; round < 5; ++round) fetch("");
  // A peak never goes down again, so it is taken after whole-file replies have already pushed it
  // up. What is measured later is only what the range requests add to that.
  const std::size_t warmPeak = peakResidentKb(service_.pid());
  for (int round = 0; round < 10; ++round) {
    fetch(tooMany);
    fetch(overlapping);
  }
  // The counterpart: two small ranges apart from each other are still honoured. The body is more
  // than the four bytes asked for, since a reply with several ranges wraps each in a part with
  // headers, but it stays far below the file's 4 MiB.
  const HttpReply two = request(service_.port(), "GET", "/scripts/big.bin", "", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_LT(two.body.size(), 1024u);
  // The skip comes this late on purpose: the checks of status and size above have run in either
  // build, and only the memory bound is left out.
  if (kSanitizedBuild) GTEST_SKIP() << "peak memory is measured in the plain build";
  // Serving 100 overlapping ranges piecewise would have taken 400 MiB per request.
  EXPECT_LE(peakResidentKb(service_.pid()), warmPeak + 16 * 1024) << "warm-up peak " << warmPeak << " kB";
}

// Both tests measure against the head timeout set here. One sends a head that would take far
// longer than that, and the other first counts connections before the timeout is up and then waits
// for it to end them.
class SlowClients : public ::testing::Test {
 protected:
  // Long beside what serving five requests takes even in a sanitized build
  // on a busy machine, so that "served at once" cannot be confused with
  // "served after the slow client was closed".
  static constexpr int kHeadSeconds = 10;
  // A thousand slow clients from one address are beyond its default cap.
  RunningService service_{{{"TALLY_HEAD_TIMEOUT_SECONDS", std::to_string(kHeadSeconds)},
                           {"TALLY_MAX_CONNECTIONS_PER_CLIENT", "2000"}}};
};

// A per-read timeout would be restarted by every byte; the head has one
// deadline, however its bytes trickle in.
TEST_F(SlowClients, OneByteAtATimeIsClosedByTheHeadTimeoutWhileOthersAreServed) {
  // The padding brings the head to 156 bytes. At one byte a second it would take over two and a
  // half minutes, while the deadline is 10 seconds, so a server with a working deadline cannot
  // receive all of it.
  const std::string head =
      "GET /getTasks HTTP/1.1\r\nHost: localhost\r\nX-Padding: " + std::string(100, 'p') + "\r\n\r\n";
  // The slow client runs on a thread of its own while the test thread watches these three values,
  // so they have to be atomic.
  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> sent{0};
  std::thread slow([&] {
    RawSocket socket(service_.port());
    for (char byte : head) {
      // A send fails once the connection is gone, which ends the loop as the check below does.
      if (!socket.send(std::string_view(&byte, 1))) break;
      ++sent;
      started = true;
      // Serves as the pause between two bytes as well as the check: it waits up to a second for
      // the server to close, so the end is noticed at once instead of at the next byte.
      if (socket.closedByServer(1s)) break;
    }
    closed = true;
  });

  // Waits until the slow client has its first byte out, so the requests below really run beside it
  // and not before it.
  ASSERT_TRUE(eventually([&] { return started.load(); }, 10s));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(request(service_.port(), "GET", "/").status, 200);
    // Checked after each answer. A server that handled one connection at a time would answer too,
    // but only once the slow one had gone, and by then the flag would be set.
    EXPECT_FALSE(closed) << "others were served only after the slow client went";
  }
  // The thread ends when the server hangs up or the head is through, so the number of bytes sent
  // is final only after the join.
  slow.join();
  EXPECT_LT(sent.load(), head.size()) << "the slow client got to send its whole head";
}

TEST_F(SlowClients, AThousandAtOnceAreAllClosedAndOthersAreServed) {
  // The test itself holds a thousand sockets, which is more than many systems allow a process by
  // default. Raising the soft limit to the hard one needs no privileges. It concerns only this
  // process: the fixture started the service before this line.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // Leaves about a hundred descriptors beyond the thousand sockets for the ordinary requests and
  // whatever else the test has open. Where the hard limit is lower, the test stops here instead of
  // failing later for a misleading reason.
  ASSERT_GE(limit.rlim_cur, 1100u);
  EXPECT_EQ(request(service_.port(), "GET", "/getTasks").status, 200);
  // The baseline is taken only after the service has served some connections. Descriptors it opens
  // at first use and then keeps would otherwise look like leaks at the end.
  warmUpConnections(service_.port());
  const std::size_t baseline = otherDescriptors(service_.pid());
  const std::string before = describeDescriptors(service_.pid());

  std::vector<RawSocket> slow;
  for (int i = 0; i < 1000; ++i) {
    slow.emplace_back(service_.port());
    // Stops in the middle of the header name "Host", so the server can neither answer nor refuse
    // and has to wait for more.
    slow.back().send("GET /getTasks HTTP/1.1\r\nHo");
  }
  // A page and a file are both asked for while the thousand connections wait, so both kinds of
  // answers have to get past them.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(request(service_.port(), "GET", "/getTasks").status, 200);
    EXPECT_EQ(request(service_.port(), "GET", "/scripts/tally.js").status, 200);
  }
  std::size_t stillOpen = 0;
  for (RawSocket& s : slow) {
    // Carries "Ho" on to "Hos", which leaves the head unfinished. The wait of 0 ms below only
    // looks at the present state, so going through a thousand sockets does not use up their head
    // timeout.
    s.send("s");
    stillOpen += !s.closedByServer(0ms);
  }
  // Without this check the requests above could have succeeded merely because the slow clients had
  // been dropped early. The gap between 900 and 1000 allows for a few that were closed by then.
  EXPECT_GT(stillOpen, 900u) << "slow clients were closed before their head timeout";

  std::size_t closed = 0;
  // The waits hardly add up: the deadlines run side by side, so while the first sockets are waited
  // for, those of the others pass too.
  for (RawSocket& s : slow) closed += s.closedByServer(std::chrono::seconds(3 * kHeadSeconds));
  EXPECT_EQ(closed, slow.size());
  // Closes the test's own ends before the service's descriptors are counted again.
  slow.clear();
  // The service lets go of its descriptors in its own time, so the count is repeated for up to 10
  // seconds. Both listings are printed on failure to show which descriptors stayed behind.
  EXPECT_TRUE(eventually([&] { return otherDescriptors(service_.pid()) <= baseline; }, 10s))
      << "before: " << before << "\nafter: " << describeDescriptors(service_.pid());
  EXPECT_LE(databaseDescriptors(service_.pid()), kMaxDatabaseDescriptors);
}

// The ledger's routes: texts beyond their fields' limits, points that would
// mint or overflow, undos of what cannot be undone and malformed query
// parameters each get their refusal, and none of them changes the file.

// The rows of a table in the file, counted.
long long rowsOf(RunningService& service, const std::string& table) {
  // The name becomes part of the SQL text as it is, so callers pass table names written out in the
  // tests.
  return countRows(service.database(), "SELECT count(*) FROM " + table);
}

// The texts fit the body limit, so they do reach the form's own checks, and it is the limit of the
// field that must turn them down.
TEST_F(BadInput, OverlongTextsAre400WithAnEchoWithinTheLimitAndStoreNothing) {
  const std::vector<std::pair<std::string, std::string>> session{{"Cookie", service_.cookie()}};
  const long long activities = rowsOf(service_, "activities");
  const long long history = rowsOf(service_, "history");
  // Within the body limit, with room for the rest of the record.
  const std::string big(1024 * 1024 - 200, 'x');
  struct Case {
    const char* name;
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"an activity's name", "/addTask", R"({"points":1,"name":")" + big + "\"}"},
      {"a completion's time", "/completeTask", R"({"uid":2,"tid":1,"pointsGained":5,"time":")" + big + "\"}"},
      {"an undo's time", "/undoCompletion", R"({"uid":2,"tid":1,"time":")" + big + "\"}"},
      {"a login name", "/login", R"({"password":"x","name":")" + big + "\"}"},
      {"a password", "/login", R"({"name":"tester","password":")" + big + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As many as a member might send to fill the disk.
    for (int i = 0; i < 20; ++i) {
      const HttpReply reply = request(service_.port(), "POST", c.path, c.body, session);
      // An ASSERT ends the test at the first wrong status, rather than repeating the same failure
      // for up to a hundred large requests.
      ASSERT_EQ(reply.status, 400);
      // About a megabyte goes in and less than 1200 bytes may come back, so the echo of a refused
      // text has to be cut.
      EXPECT_LT(reply.body.size(), 1200u) << "the echo holds more than the limits allow";
    }
  }
  EXPECT_EQ(rowsOf(service_, "activities"), activities);
  EXPECT_EQ(rowsOf(service_, "history"), history);
}

// Looks at huge points from both sides: first that the routes do not let them in, then that the
// sums still come out when such rows are already in the file.
TEST_F(BadInput, PointsThatWouldMintOrOverflowAreRefusedAndTheBoardStands) {
  const std::vector<std::pair<std::string, std::string>> admin{{"Cookie", service_.cookie()}};
  ASSERT_EQ(runAdmin(service_.dir(), {"user", "add", "member"}, "Member-Password-1\n").status, 0);
  // The demo admin (uid 1) waits for a link, so the caller is the last admin who can sign in.
  ASSERT_EQ(request(service_.port(), "POST", "/resetPassword", R"({"uid":1,"link":1})", admin).status, 200);
  const std::vector<std::pair<std::string, std::string>> member{
      {"Cookie", loginCookie(service_.port(), "member", "Member-Password-1")}};
  const int memberUid = 3;  // after the demo admin and the tester
  // The points are passed as text so that values at the edge of 64 bits reach the server digit for
  // digit. completion(3, "5") gives {"uid":3,"tid":1,"time":"","pointsGained":5}.
  const auto completion = [&](int uid, const std::string& points) {
    return R"({"uid":)" + std::to_string(uid) + R"(,"tid":1,"time":"","pointsGained":)" + points + "}";
  };
  struct Case {
    const char* name;
    // Points to one of the two header lists above, so a case picks its caller without copying the
    // cookie.
    const std::vector<std::pair<std::string, std::string>>* session;
    const char* path;
    std::string body;
    int status;
  };
  // The status shows which rule spoke first. A member gets 403 for the largest integer just as for
  // a million, since the value is not theirs to choose, while an admin, who may choose, gets 400
  // for a value out of range. 1000001 is one above the largest value an activity may have.
  const Case cases[] = {
      {"a member's million", &member, "/completeTask", completion(memberUid, "1000000"), 403},
      {"a member's largest integer", &member, "/completeTask", completion(memberUid, "9223372036854775807"),
       403},
      {"a member's unknown activity", &member, "/completeTask",
       R"({"uid":3,"tid":999,"time":"","pointsGained":5})", 403},
      {"an admin's largest integer", &admin, "/completeTask", completion(memberUid, "9223372036854775807"),
       400},
      {"an admin's smallest integer", &admin, "/completeTask", completion(memberUid, "-9223372036854775808"),
       400},
      {"an activity worth the largest integer", &admin, "/addTask",
       R"({"name":"Mint","points":9223372036854775807})", 400},
      {"a member's activity", &member, "/addTask", R"({"name":"Mint","points":1})", 403},
      {"an activity worth a million and one", &admin, "/addTask", R"({"name":"Mint","points":1000001})", 400},
  };
  // Counted only now, after the set-up, so the comparison covers nothing but the refused requests.
  const long long history = rowsOf(service_, "history");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(service_.port(), "POST", c.path, c.body, *c.session).status, c.status);
  }
  EXPECT_EQ(rowsOf(service_, "history"), history);

  // Rows such as an older version or a hand edit may have left.
  runSql(service_.database(),
         "INSERT INTO history VALUES (3, 1, 't', 9223372036854775807), (3, 1, 't', 9223372036854775807);");
  // Each of the two rows holds the largest 64-bit integer, so a plain sum would overflow. The
  // board has to answer with that integer as the ceiling instead of failing or wrapping to a
  // negative number.
  const HttpReply board = request(service_.port(), "GET", "/getLeaderboard", "", member);
  EXPECT_EQ(board.status, 200);
  EXPECT_NE(board.body.find("\"points\": 9223372036854775807"), std::string::npos) << board.body;
  EXPECT_EQ(request(service_.port(), "GET", "/getLeaderboard?uid=3", "", member).status, 200);
  // The rows before have 't' for a time, which belongs to no day. A series by day needs rows with
  // real times, so two more are added, both on the same day so that they meet in one sum.
  runSql(service_.database(),
         "INSERT INTO history VALUES (3, 1, '2026-12-14T08:00:00.000Z', 9223372036854775807),"
         " (3, 1, '2026-12-14T09:00:00.000Z', 9223372036854775807);");
  const HttpReply series = request(service_.port(), "GET", "/getSeries?step=day&uid=3", "", member);
  EXPECT_EQ(series.status, 200);
  // The line end after the digits matters: it makes sure the number stops there and is not the
  // start of a longer one.
  EXPECT_NE(series.body.find("9223372036854775807\n"), std::string::npos) << series.body;
}

// Completions whose time, person or activity cannot be, and undos that are
// not the caller's: each a refusal naming what is wrong, nothing stored.
TEST_F(BadInput, CompletionsAndUndosThatAreNotTheCallersToMakeChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> admin{{"Cookie", service_.cookie()}};
  ASSERT_EQ(runAdmin(service_.dir(), {"user", "add", "member"}, "Member-Password-1\n").status, 0);
  const std::vector<std::pair<std::string, std::string>> member{
      {"Cookie", loginCookie(service_.port(), "member", "Member-Password-1")}};
  const int memberUid = 3;  // after the demo admin and the tester
  const HttpReply tasks = request(service_.port(), "GET", "/getTasks");
  // The lambda runs at once, so the result can be const. A smatch keeps iterators into the text it
  // searched and no copy of it, which is why it searches the named reply: tasks must live as long
  // as first is used.
  const std::smatch first = [&] {
    std::smatch m;
    std::regex_search(tasks.body, m,
                      std::regex("\"tid\": ([0-9]+),\\s*\"name\": \"[^\"]*\",\\s*\"points\": (-?[0-9]+)"));
    return m;
  }();
  // Stops here if the list holds no activity of that form. The id and points below would be empty
  // strings, and the bodies built from them would be refused for the wrong reason.
  ASSERT_FALSE(first.empty()) << tasks.body;
  const std::string tid = first[1];
  // The activity's own points are used in the completions, so that the points give no reason for a
  // refusal and the one that comes is about the time.
  const std::string points = first[2];
  // The time goes into the JSON as it is, escapes included: the case written "=1\\n2" sends a
  // backslash and an n, which the server's parser turns into a line break inside the text.
  const auto completion = [&](int uid, const std::string& time) {
    return R"({"uid":)" + std::to_string(uid) + R"(,"tid":)" + tid + R"(,"time":")" + time +
           R"(","pointsGained":)" + points + "}";
  };
  const HttpReply penalty =
      request(service_.port(), "POST", "/giveBonus", R"({"uid":3,"points":-50,"reason":"Rude"})", admin);
  ASSERT_EQ(penalty.status, 200) << penalty.body;
  // The server chose the penalty's time, and the undo cases below have to name exactly that time
  // to point at it, so it is taken from the reply. Like the match above, this one refers to the
  // reply's body.
  std::smatch penaltyTime;
  ASSERT_TRUE(std::regex_search(penalty.body, penaltyTime, std::regex("\"time\": \"([^\"]+)\"")));
  struct Case {
    const char* name;
    const std::vector<std::pair<std::string, std::string>>* session;
    const char* path;
    std::string body;
    int status;
    const char* names;  // the field or reason the body names
  };
  // The time is refused for members and admins alike, but the undos differ in their reason: for
  // uid 3, the caller's own, the penalty is for admins to take back, and for uid 1 the line is
  // somebody else's.
  const Case cases[] = {
      {"a member's week that is over", &member, "/completeTask",
       completion(memberUid, "2026-12-28T10:00:00.000Z"), 400, "\"field\": \"time\""},
      {"a member's 1900", &member, "/completeTask", completion(memberUid, "1900-01-04T00:00:00.000Z"), 400,
       "\"field\": \"time\""},
      {"a member's last instant of 9999", &member, "/completeTask",
       completion(memberUid, "9999-12-31T23:59:59.999Z"), 400, "\"field\": \"time\""},
      {"a member's garbage", &member, "/completeTask", completion(memberUid, "garbage"), 400,
       "\"field\": \"time\""},
      {"a member's formula", &member, "/completeTask", completion(memberUid, "=1\\n2"), 400,
       "\"field\": \"time\""},
      {"an admin's last instant of 9999", &admin, "/completeTask",
       completion(memberUid, "9999-12-31T23:59:59.999Z"), 400, "\"field\": \"time\""},
      {"an admin's garbage", &admin, "/completeTask", completion(memberUid, "garbage"), 400,
       "\"field\": \"time\""},
      {"an admin's uid of nobody", &admin, "/completeTask",
       R"({"uid":29,"tid":)" + tid + R"(,"time":"","pointsGained":1000000})", 400, "\"field\": \"uid\""},
      {"a member's undo of their penalty", &member, "/undoCompletion",
       R"({"uid":3,"tid":0,"time":")" + penaltyTime[1].str() + "\"}", 403, "\"reason\": \"admin-only\""},
      {"a member's undo of another's penalty", &member, "/undoCompletion",
       R"({"uid":1,"tid":0,"time":")" + penaltyTime[1].str() + "\"}", 403, "\"reason\": \"not-yours\""},
  };
  // Counted after the penalty was given, so whatever that wrote is already in the number.
  const long long history = rowsOf(service_, "history");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = request(service_.port(), "POST", c.path, c.body, *c.session);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.body.find(c.names), std::string::npos) << reply.body;
  }
  EXPECT_EQ(rowsOf(service_, "history"), history);

  // From here on the activity is retired. This has to come after the cases above, which need it
  // active to be refused for their own reasons.
  ASSERT_EQ(
      request(service_.port(), "POST", "/retireTask", R"({"tid":)" + tid + R"(,"retired":1})", admin).status,
      200);
  for (const char* path : {"/completeTask", "/claimTask"}) {
    SCOPED_TRACE(path);
    const std::string body =
        std::string(path) == "/claimTask" ? R"({"tid":)" + tid + "}" : completion(memberUid, "");
    const HttpReply reply = request(service_.port(), "POST", path, body, member);
    EXPECT_EQ(reply.status, 409);
    EXPECT_NE(reply.body.find("\"reason\": \"retired\""), std::string::npos) << reply.body;
  }
  EXPECT_EQ(rowsOf(service_, "history"), history);
  // Nothing in this test has entered a claim before, so the table must still be empty.
  EXPECT_EQ(rowsOf(service_, "claims"), 0);
}

TEST_F(BadInput, UndosOfWhatCannotBeUndoneChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> admin{{"Cookie", service_.cookie()}};
  // The completion exists under exactly the uid, activity and time that the "too old" case names.
  // Its 422 is therefore about age and not about a row that cannot be found.
  runSql(service_.database(), "INSERT INTO history VALUES (2, 1, '2020-01-01T00:00:00.000Z', 5);");
  const long long history = rowsOf(service_, "history");
  std::string nested;
  // Each round adds 8 characters, 800000 in all, which stays under the body limit and leaves the
  // depth as the reason for the refusal.
  for (int i = 0; i < 100000; ++i) nested += "{\"time\":";
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // 400 is for a body that cannot be read as the form, such as a number where the time should be
  // text. 422 is for a form that was read but names something that cannot be undone.
  const Case cases[] = {
      {"no JSON", "uid=2&tid=1", 400},
      {"a time that is a number", R"({"uid":2,"tid":1,"time":20200101})", 400},
      {"nesting past the limit", nested, 400},
      {"a time that is no date", R"({"uid":2,"tid":1,"time":"yesterday"})", 422},
      {"invalid UTF-8 for a time", "{\"uid\":2,\"tid\":1,\"time\":\"\xff\xfe\"}", 422},
      {"a completion too old", R"({"uid":2,"tid":1,"time":"2020-01-01T00:00:00.000Z"})", 422},
      {"a time far in the future", R"({"uid":2,"tid":1,"time":"9999-12-31T23:59:59.999Z"})", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(service_.port(), "POST", "/undoCompletion", c.body, admin).status, c.status);
  }
  // Without the cookie the same body gets 401 instead of its 422, so the session is judged first.
  // The index picks the case "a time that is no date"; keep it in step when the list changes.
  EXPECT_EQ(request(service_.port(), "POST", "/undoCompletion", cases[3].body).status, 401);
  EXPECT_EQ(rowsOf(service_, "history"), history);
}

// The rewards and approvals routes: texts past their limits, nesting, bad
// UTF-8, integers at the edges and states that no longer apply are each
// refused, and none of them changes a table.
TEST_F(BadInput, RewardsFormsRefuseBadInputAndChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> admin{{"Cookie", service_.cookie()}};
  // A stock of 0 gives the later redemption of reward 1 an empty shelf to fail on, and the name is
  // the one "SWEET" must collide with.
  ASSERT_EQ(
      request(service_.port(), "POST", "/addReward", R"({"name":"Sweet","cost":5,"stock":0})", admin).status,
      200);
  // Older data: a claim and a redemption still waiting for a uid with no person.
  runSql(service_.database(),
         "INSERT INTO claims (uid, activity_id, points, time, state) "
         "VALUES (424242, 1, 5, '2026-12-01T08:00:00.000Z', 'pending');"
         "INSERT INTO redemptions (uid, reward_id, reward_name, cost, time, state) "
         "VALUES (424242, 1, 'Sweet', 5, '2026-12-01T08:00:00.000Z', 'pending');");
  // A picture of the tables to compare before and after. The sum of the stock is part of it
  // because a redemption could lower the stock of a row without changing the number of rows.
  const auto tables = [&] {
    std::string counts;
    for (const char* table :
         {"rewards", "redemptions", "claims", "activity_approvals", "history", "audit_log"}) {
      counts += std::to_string(rowsOf(service_, table)) + " ";
    }
    return counts + std::to_string(countRows(service_.database(), "SELECT SUM(stock) FROM rewards"));
  };
  // Taken after the set-up above, whose own rows would otherwise count as changes.
  const std::string before = tables();
  const std::string big(1024 * 1024 - 200, 'x');
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "{\"name\":";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
  };
  // 400 is for a form that is wrong in itself, 404 for an id that nothing has, and 409 for
  // something that exists in a state that does not allow the step. The two invisible characters
  // arrive differently: the byte order mark as UTF-8 bytes, since the compiler translates it, and
  // the direction override as a JSON escape, since a raw string leaves it alone.
  // 9223372036854775808 is one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"a huge reward name", "/addReward", R"({"cost":1,"name":")" + big + "\"}", 400},
      {"a name of 65 characters", "/addReward", R"({"cost":1,"name":")" + std::string(65, 'n') + "\"}", 400},
      {"a name taken in another case", "/addReward", R"({"cost":1,"name":"SWEET"})", 400},
      {"a name with a byte order mark", "/addReward", "{\"cost\":1,\"name\":\"Mint\ufeff\"}", 400},
      {"a name with a direction override", "/addReward", R"({"cost":1,"name":"Mint\u202e"})", 400},
      {"the largest cost", "/addReward", R"({"name":"Mint","cost":9223372036854775807})", 400},
      {"a cost past 64 bits", "/addReward", R"({"name":"Mint","cost":9223372036854775808})", 400},
      {"the smallest stock", "/addReward", R"({"name":"Mint","cost":1,"stock":-9223372036854775808})", 400},
      {"nesting past the limit", "/addReward", nested, 400},
      {"an update of no reward", "/updateReward", R"({"id":424242,"name":"Mint","cost":1})", 404},
      {"a redemption of no reward", "/redeemReward", R"({"rewardId":9223372036854775807})", 404},
      {"a redemption of an empty shelf", "/redeemReward", R"({"rewardId":1})", 409},
      {"a redemption as text", "/redeemReward", R"({"rewardId":"1"})", 400},
      {"a huge reason", "/decideRedemption", R"({"id":1,"decision":"decline","reason":")" + big + "\"}", 400},
      {"a decision of no line", "/decideRedemption", R"({"id":424242,"decision":"approve"})", 404},
      {"an approval of a line whose person is gone", "/decideRedemption", R"({"id":1,"decision":"approve"})",
       409},
      {"an approval of a claim whose person is gone", "/decideClaim", R"({"id":1,"decision":"approve"})",
       409},
      {"an undo of no line", "/undoRedemption", R"({"id":-1})", 404},
      {"a flag of 2", "/setActivityApproval", R"({"tid":1,"needsApproval":2})", 400},
      {"a flag of no activity", "/setActivityApproval", R"({"tid":424242,"needsApproval":1})", 404},
      {"a claim of an unmarked activity", "/claimTask", R"({"tid":1})", 409},
      {"a claim of no activity", "/claimTask", R"({"tid":-9223372036854775808})", 404},
      {"a decision of no claim", "/decideClaim", R"({"id":424242,"decision":"decline"})", 404},
      {"no JSON", "/decideClaim", "id=1&decision=approve", 400},
      {"a withdrawal of no claim", "/withdrawClaim", R"({"id":9223372036854775807})", 404},
      {"a withdrawal of a negative id", "/withdrawClaim", R"({"id":-1})", 404},
      {"a withdrawal as text", "/withdrawClaim", R"({"id":"1"})", 400},
      {"a withdrawal of an id past 64 bits", "/withdrawClaim", R"({"id":9223372036854775808})", 400},
      {"no JSON", "/withdrawClaim", "id=1", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = request(service_.port(), "POST", c.path, c.body, admin);
    EXPECT_EQ(reply.status, c.status);
    // Holds for the bodies of a megabyte too, so no refusal may send back the text it was given.
    EXPECT_LT(reply.body.size(), 400u) << "a refusal is a short sentence";
    // Only a 400 is about a field of the form. The 404 and 409 are about the record the form
    // names, so nothing is asked of them here.
    if (c.status == 400) {
      EXPECT_NE(reply.body.find("\"field\""), std::string::npos) << reply.body;
    }
    // The same request without a cookie must get 401 whatever its body would have earned, so a
    // caller who is not signed in learns nothing about ids or states.
    EXPECT_EQ(request(service_.port(), "POST", c.path, c.body).status, 401);
  }
  EXPECT_EQ(tables(), before);
}

// The management routes: malformed JSON, wrong types, names past their
// limit and points out of range are each a 400 that names the field, and
// none of them changes a person, an activity or a table.
TEST_F(BadInput, ManagementFormsRefuseBadInputAndChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> admin{{"Cookie", service_.cookie()}};
  ASSERT_EQ(runAdmin(service_.dir(), {"user", "add", "member"}, "Member-Password-1\n").status, 0);
  // The demo admin (uid 1) waits for a link, so the caller is the last admin who can sign in.
  ASSERT_EQ(request(service_.port(), "POST", "/resetPassword", R"({"uid":1,"link":1})", admin).status, 200);
  // Counts alone would miss a change made in place: a rename or a new role leaves the number of
  // users as it was. The two lists are therefore compared as text, with retired activities
  // included so that one that was retired or brought back shows too.
  const auto state = [&] {
    std::string seen;
    for (const char* table : {"users", "activities", "history", "audit_log", "activity_settings",
                              "person_settings", "bonus_reasons", "activity_suggestions", "sign_in_links"}) {
      seen += std::to_string(rowsOf(service_, table)) + " ";
    }
    // Names, roles, points, order and states as the page reads them.
    return seen + request(service_.port(), "GET", "/getPeople", "", admin).body +
           request(service_.port(), "GET", "/getActivities?retired=include", "", admin).body;
  };
  const std::string before = state();
  const std::string big(1024 * 1024 - 200, 'x');
  // One character more than the 64 a name may have. It serves the time zone as well, whose limit
  // is counted in bytes, which is the same for plain letters.
  const std::string long65(65, 'n');
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "{\"name\":";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
  };
  // No status is kept, since each case must end in 400. Who is meant matters: uid 2 is the caller,
  // so deactivating, removing or resetting uid 2 is refused as an act on oneself, while uid 3 is
  // the member added above, so those forms fail on their values and not for want of a person.
  const Case cases[] = {
      {"a rename without JSON", "/renamePerson", "uid=3&name=Kim"},
      {"a rename's uid as text", "/renamePerson", R"({"uid":"3","name":"Kim"})"},
      {"a rename's name as a number", "/renamePerson", R"({"uid":3,"name":7})"},
      {"a rename to 65 characters", "/renamePerson", R"({"uid":3,"name":")" + long65 + "\"}"},
      {"a rename to a huge name", "/renamePerson", R"({"uid":3,"name":")" + big + "\"}"},
      {"a rename to nothing", "/renamePerson", R"({"uid":3,"name":""})"},
      {"a rename nested past the limit", "/renamePerson", nested},
      {"a new person of 65 characters", "/addPerson",
       R"({"name":")" + long65 + R"(","role":"member","link":1})"},
      {"a new person of no known role", "/addPerson", R"({"name":"Kim","role":"owner","link":1})"},
      {"a new person with a direction override", "/addPerson",
       R"({"name":"Kim\u202egpj.exe","role":"member","link":1})"},
      {"a new person with a zero-width space", "/addPerson",
       "{\"name\":\"K\u200bim\",\"role\":\"member\",\"link\":1}"},
      {"a rename to a name with a line separator", "/renamePerson", R"({"uid":3,"name":"Kim\u2028"})"},
      {"an activity renamed with a zero-width joiner", "/editTask",
       R"({"tid":1,"name":"Mi\u200dnt","points":5})"},
      {"a suggestion with a soft hyphen", "/suggestTask", R"({"name":"Mi\u00adnt","points":5})"},
      {"a role of no known kind", "/setRole", R"({"uid":3,"role":"root"})"},
      {"a role's uid past 64 bits", "/setRole", R"({"uid":9223372036854775808,"role":"admin"})"},
      {"an active flag of 2", "/setPersonActive", R"({"uid":3,"active":2})"},
      {"deactivating oneself", "/setPersonActive", R"({"uid":2,"active":0})"},
      {"removing oneself", "/removePerson", R"({"uid":2})"},
      {"a removal's uid as text", "/removePerson", R"({"uid":"3"})"},
      {"a reset's uid as text", "/resetPassword", R"({"uid":"3","link":1})"},
      {"a link for the last admin who can sign in", "/resetPassword", R"({"uid":2,"link":1})"},
      {"an activity renamed past 64", "/editTask", R"({"tid":1,"name":")" + long65 + R"(","points":5})"},
      {"an activity worth a million and one", "/editTask", R"({"tid":1,"name":"Mint","points":1000001})"},
      {"an activity worth the smallest integer", "/editTask",
       R"({"tid":1,"name":"Mint","points":-9223372036854775808})"},
      {"an activity's points as text", "/editTask", R"({"tid":1,"name":"Mint","points":"5"})"},
      {"a retired flag of 2", "/retireTask", R"({"tid":1,"retired":2})"},
      {"a position as text", "/moveTask", R"({"tid":1,"position":"1"})"},
      {"a move without JSON", "/moveTask", "tid=1&position=2"},
      {"a bonus of 0", "/giveBonus", R"({"uid":3,"points":0,"reason":"x"})"},
      {"a bonus of a million and one", "/giveBonus", R"({"uid":3,"points":1000001,"reason":"x"})"},
      {"a bonus's huge reason", "/giveBonus", R"({"uid":3,"points":5,"reason":")" + big + "\"}"},
      {"a bonus for nobody", "/giveBonus", R"({"uid":424242,"points":5,"reason":"x"})"},
      {"a suggestion of 65 characters", "/suggestTask", R"({"name":")" + long65 + R"(","points":5})"},
      {"a suggestion below a million", "/suggestTask", R"({"name":"Mint","points":-1000001})"},
      {"an answer of 2", "/answerSuggestion", R"({"id":1,"accept":2})"},
      {"a misspelt time zone", "/updateHousehold", R"({"timeZone":"Europe/Berln","weekStart":"monday"})"},
      {"a time zone as a path", "/updateHousehold",
       R"({"timeZone":"../../../etc/passwd","weekStart":"monday"})"},
      {"a time zone past 64 bytes", "/updateHousehold",
       R"({"timeZone":")" + long65 + R"(","weekStart":"monday"})"},
      {"a week from no day", "/updateHousehold", R"({"timeZone":"UTC","weekStart":"funday"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = request(service_.port(), "POST", c.path, c.body, admin);
    EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 200);
    EXPECT_LT(reply.body.size(), 400u) << "a refusal is a short sentence";
    EXPECT_NE(reply.body.find("\"field\""), std::string::npos) << reply.body.substr(0, 200);
    // Repeats the form without a session: the 401 must come before the form is looked at.
    EXPECT_EQ(request(service_.port(), "POST", c.path, c.body).status, 401);
  }
  EXPECT_EQ(state(), before);
}

// A field a form requires that is absent or null is refused by name, never
// taken as 0 or "": an edit without its points would store 0 points, a flag
// left out would unmark an activity, a rename without its uid would look
// for person 0. Each is a 400 naming the field, and
// nothing changes.
TEST_F(BadInput, RequiredFieldsMissingOrNullAre400NamingTheField) {
  const std::vector<std::pair<std::string, std::string>> admin{{"Cookie", service_.cookie()}};
  ASSERT_EQ(runAdmin(service_.dir(), {"user", "add", "member"}, "Member-Password-1\n").status, 0);
  // The demo admin (uid 1) waits for a link, so the caller is the last admin who can sign in.
  ASSERT_EQ(request(service_.port(), "POST", "/resetPassword", R"({"uid":1,"link":1})", admin).status, 200);
  ASSERT_EQ(
      request(service_.port(), "POST", "/addReward", R"({"name":"Sweet","cost":5,"stock":0})", admin).status,
      200);
  // Older data: a claim and a redemption still waiting for a uid with no person.
  runSql(service_.database(),
         "INSERT INTO claims (uid, activity_id, points, time, state) "
         "VALUES (424242, 1, 5, '2026-12-01T08:00:00.000Z', 'pending');"
         "INSERT INTO redemptions (uid, reward_id, reward_name, cost, time, state) "
         "VALUES (424242, 1, 'Sweet', 5, '2026-12-01T08:00:00.000Z', 'pending');");
  // Marked before the snapshot, so that a missing flag wrongly read as 0 would take the mark away
  // and show up as a row less in activity_approvals.
  ASSERT_EQ(request(service_.port(), "POST", "/setActivityApproval", R"({"tid":1,"needsApproval":1})", admin)
                .status,
            200);
  // Counts the rows and adds the lists as the pages read them, since an edit that stored 0 points
  // or an empty name would change no count. The rewards are included because several of the forms
  // below are about them.
  const auto state = [&] {
    std::string seen;
    for (const char* table : {"users", "activities", "history", "audit_log", "activity_settings",
                              "person_settings", "bonus_reasons", "activity_suggestions", "sign_in_links",
                              "rewards", "redemptions", "claims", "activity_approvals"}) {
      seen += std::to_string(rowsOf(service_, table)) + " ";
    }
    return seen + request(service_.port(), "GET", "/getPeople", "", admin).body +
           request(service_.port(), "GET", "/getActivities?retired=include", "", admin).body +
           request(service_.port(), "GET", "/getRewards", "", admin).body;
  };
  const std::string before = state();
  struct Case {
    const char* path;
    std::string body;
    const char* field;  // the one the refusal names
  };
  // Apart from the field on trial, a body is usually complete, so the refusal can name only that
  // one. Where nothing is given, as with "null" or "{}" for /editTask, the field named is tid.
  // Absent and null are both tried, because a parser may treat them differently.
  const Case cases[] = {
      {"/editTask", R"({"tid":1,"name":"Mint","points":null})", "points"},
      {"/editTask", R"({"tid":1,"name":"Mint"})", "points"},
      {"/editTask", R"({"tid":1,"points":5})", "name"},
      {"/editTask", R"({"name":"Mint","points":5})", "tid"},
      {"/editTask", "null", "tid"},
      {"/editTask", "{}", "tid"},
      {"/createTask", R"({"name":"Mint"})", "points"},
      {"/createTask", R"({"name":null,"points":5})", "name"},
      {"/retireTask", R"({"tid":1})", "retired"},
      {"/moveTask", R"({"tid":1,"position":null})", "position"},
      {"/giveBonus", R"({"uid":3,"points":5})", "reason"},
      {"/giveBonus", R"({"uid":null,"points":5,"reason":"x"})", "uid"},
      {"/giveBonus", R"({"uid":3,"reason":"x"})", "points"},
      {"/setRole", R"({"uid":3})", "role"},
      {"/setRole", R"({"role":"admin"})", "uid"},
      {"/renamePerson", R"({"uid":3,"name":null})", "name"},
      {"/setPersonActive", R"({"uid":3})", "active"},
      {"/addPerson", R"({"name":"Kim","link":1})", "role"},
      {"/resetPassword", R"({"link":1})", "uid"},
      {"/removePerson", "{}", "uid"},
      {"/suggestTask", R"({"name":"Mint"})", "points"},
      {"/answerSuggestion", R"({"id":1})", "accept"},
      {"/changePassword", R"({"password":"Another-Password-2"})", "current"},
      {"/endSession", R"({"id":null})", "id"},
      {"/redeemSignInLink", R"({"token":"abc"})", "password"},
      {"/readSignInLink", "{}", "token"},
      {"/addReward", R"({"name":"Mint"})", "cost"},
      {"/updateReward", R"({"id":1,"name":"Sweet","stock":0})", "cost"},
      {"/updateReward", R"({"name":"Sweet","cost":5,"stock":0})", "id"},
      {"/redeemReward", "{}", "rewardId"},
      {"/updateHousehold", R"({"timeZone":"UTC"})", "weekStart"},
      {"/updateHousehold", R"({"timeZone":null,"weekStart":"monday"})", "timeZone"},
      {"/undoRedemption", R"({"id":null})", "id"},
      {"/decideRedemption", R"({"id":1})", "decision"},
      {"/setActivityApproval", R"({"tid":1})", "needsApproval"},
      {"/claimTask", R"({"tid":null})", "tid"},
      {"/decideClaim", R"({"decision":"approve"})", "id"},
  };
  for (const Case& c : cases) {
    // The paths repeat, so the body is part of the trace to tell the cases apart.
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const HttpReply reply = request(service_.port(), "POST", c.path, c.body, admin);
    EXPECT_EQ(reply.status, 400) << reply.body;
    // The quotation marks around the name keep short names honest: "id" is not found in a refusal
    // that names "tid".
    EXPECT_NE(reply.body.find("\"field\": \"" + std::string(c.field) + "\""), std::string::npos)
        << reply.body;
    EXPECT_NE(reply.body.find("This is required."), std::string::npos) << reply.body;
  }
  EXPECT_EQ(state(), before);
}

TEST_F(BadInput, MalformedEscapesOutsideTheFilterAreIgnored) {
  const std::vector<std::pair<std::string, std::string>> session{{"Cookie", service_.cookie()}};
  // The answer to the same request without a query is the yardstick for the ones below. No cookie
  // is sent with either.
  const HttpReply plain = request(service_.port(), "GET", "/getHistory");
  ASSERT_EQ(plain.status, 200);
  for (const char* target : {"/getHistory?x=%zz", "/getHistory?%zz", "/getHistory?_=%&x=%4"}) {
    SCOPED_TRACE(target);
    const HttpReply reply = request(service_.port(), "GET", target);
    EXPECT_EQ(reply.status, 200);
    // Equal bodies say more than the status: the malformed parameters must not have filtered or
    // cut the list either.
    EXPECT_EQ(reply.body, plain.body);
  }
  EXPECT_EQ(request(service_.port(), "GET", "/getLeaderboard?x=%zz", "", session).status, 200);
  EXPECT_EQ(request(service_.port(), "GET", "/getSeries?x=%zz&step=day", "", session).status, 200);
  // These are parameters the routes do read, so here a bad escape is an error. In "x=%zz&from=%"
  // the first escape is passed over and the second is what counts. Others are well escaped but
  // still unusable: a limit of 0, a "before" without a limit, or a series without a step.
  for (const char* target :
       {"/getHistory?uid=%zz", "/getHistory?x=%zz&from=%", "/getLeaderboard?to=%4", "/getHistory?limit=%zz",
        "/getHistory?limit=0", "/getHistory?limit=50&before=1.%zz", "/getHistory?before=1.41",
        "/getHistory?limit=50&before=1.4", "/getSeries", "/getSeries?step=%zz", "/getSeries?most=%4",
        "/getSeries?step=day&from=%", "/getSeries?step=hour&from=1000-01-01", "/getSeries?most=0"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(request(service_.port(), "GET", target, "", session).status, 400);
  }
}

// The pages of the lists that grow with use: a malformed, repeated or
// out-of-range parameter is a 400 that names it, another parameter's bad
// escape is ignored, and nothing is written either way.
TEST_F(BadInput, ListPagesRefuseMalformedParametersByName) {
  const std::vector<std::pair<std::string, std::string>> admin{{"Cookie", service_.cookie()}};
  const long long audit = rowsOf(service_, "audit_log");
  struct Case {
    // A std::string, because one target is put together with 2050 letters at run time.
    std::string target;
    const char* field;
  };
  // A parameter given twice is refused even when both values agree, as with "limit=1&limit=1",
  // rather than one of them being picked. 30 February is written like a date and still refused, so
  // the calendar is checked and not only the form. 0 and 501 lie just outside what a limit may be.
  const Case cases[] = {
      {"/getRedemptions?limit=0", "limit"},
      {"/getRedemptions?limit=501", "limit"},
      {"/getRedemptions?limit=%zz", "limit"},
      {"/getRedemptions?limit=1&limit=1", "limit"},
      {"/getRedemptions?before=1.%zz", "before"},
      {"/getRedemptions?before=1.4", "before"},
      {"/getRedemptions?before=%00.41", "before"},
      {"/getRedemptions?state=pending%00", "state"},
      {"/getRedemptions?state=", "state"},
      {"/getClaims?state=spent", "state"},
      {"/getClaims?uid=1e3", "uid"},
      {"/getClaims?uid=99999999999999999999", "uid"},
      {"/getSuggestions?from=%", "from"},
      {"/getSuggestions?to=2026-02-30", "to"},
      {"/getBonusReasons?limit=-1", "limit"},
      {"/getBonusReasons?before=9.zz", "before"},
      {"/getBonusReasons?before=9." + std::string(2050, 'a'), "before"},
      {"/getPeriods?at=%zz", "at"},
      {"/getPeriods?at=2024-02-30", "at"},
      {"/getPeriods?at=2024-06-02&at=2024-06-03", "at"},
      {"/getPeriods?at=9999-12-31T23:59:59.999Z", "at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = request(service_.port(), "GET", c.target, "", admin);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("\"field\": \"" + std::string(c.field) + "\""), std::string::npos)
        << reply.body;
  }
  // The bad escape sits in a parameter the list does not read, once even in the name itself. The
  // last target gives "state" to a list that does not read it, so its odd value does no harm
  // there.
  for (const char* target : {"/getRedemptions?x=%zz", "/getClaims?%zz&limit=2", "/getSuggestions?_=%4",
                             "/getBonusReasons?state=lost"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(request(service_.port(), "GET", target, "", admin).status, 200);
  }
  EXPECT_EQ(rowsOf(service_, "audit_log"), audit);
}

// The export is an admin's: a malformed parameter gets 400 with no body and
// no file, others are ignored, and nothing is written either way.
TEST_F(BadInput, ExportRefusesMalformedParametersAndNonAdmins) {
  const std::vector<std::pair<std::string, std::string>> admin{{"Cookie", service_.cookie()}};
  ASSERT_EQ(runAdmin(service_.dir(), {"user", "add", "exporter"}, "Member-Password-2\n").status, 0);
  const std::vector<std::pair<std::string, std::string>> member{
      {"Cookie", loginCookie(service_.port(), "exporter", "Member-Password-2")}};
  // An empty list of headers, so the request carries no cookie.
  const std::vector<std::pair<std::string, std::string>> nobody;
  const std::int64_t history = rowsOf(service_, "history");
  struct Case {
    const char* target;
    const std::vector<std::pair<std::string, std::string>>* session;
    int status;
  };
  // The order of the checks shows in the statuses: "format=xml" gets 403 from a member and 400
  // from an admin, so the role is judged before the parameters, and without a session it is 401
  // before either.
  const Case cases[] = {
      {"/export", &nobody, 401},
      {"/export?format=json", &member, 403},
      {"/export?format=xml", &member, 403},
      {"/export?format=xml", &admin, 400},
      {"/export?format=", &admin, 400},
      {"/export?format=json&format=json", &admin, 400},
      {"/export?what=passwords", &admin, 400},
      {"/export?what=%zz", &admin, 400},
      {"/export?from=yesterday", &admin, 400},
      {"/export?to=2026-02-30", &admin, 400},
      {"/export?uid=one", &admin, 400},
      {"/export?from=%", &admin, 400},
      {"/export?x=%zz&_=%4", &admin, 200},
      {"/export?format=json&what=users", &admin, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = request(service_.port(), "GET", c.target, "", *c.session);
    EXPECT_EQ(reply.status, c.status);
    // The header that makes a browser save the reply as a file must be there on success and only
    // then, or a refusal would be saved as if it were an export.
    EXPECT_EQ(reply.hasHeader("Content-Disposition"), c.status == 200);
    // Asked of the refusals as well as of the exports, so that no cache keeps either.
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    if (c.status != 200) {
      EXPECT_EQ(reply.body, "");
    }
    // Encoded Argon2id password hashes begin with this text, so it must not turn up in an export,
    // above all not in the one of users.
    EXPECT_EQ(reply.body.find("$argon2id$"), std::string::npos);
  }
  EXPECT_EQ(rowsOf(service_, "history"), history);
}

}  // namespace
}  // namespace tally::testing

namespace tally::testing {
namespace {

// The routes monitors poll take no body and no parameters: what a request
// brings anyway changes nothing, and a forwarding header lets a client
// read the metrics only when a trusted proxy sent it.
TEST(MonitorRoutes, IgnoreWhatTheyDoNotReadAndTrustOnlyTrustedProxies) {
  RunningService service(std::map<std::string, std::string>{{"TALLY_METRICS", "10.0.0.0/8"},
                                                            {"TALLY_TRUSTED_PROXIES", "127.0.0.2"}});
  const auto status = [&](const std::string& bytes, const std::string& from = "127.0.0.1") {
    RawSocket socket(service.port(), from);
    socket.send(bytes);
    return statusOf(socket.readUntil("\r\n\r\n", 10s));
  };
  const std::vector<RawCase> cases{
      {"health with a query", get("/healthz?verbose=1&x=%ZZ"), 200},
      {"health with a body", "GET /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello",
       200},
      {"health posted", post("/healthz", "{}"), 404},
      {"health with a slash", get("/healthz/"), 301},
      {"metrics from a client not listed", get("/metrics"), 403},
      {"metrics with a forged forwarding header", get("/metrics", "X-Forwarded-For: 10.0.0.5\r\n"), 403},
      {"metrics with a forged real address", get("/metrics", "X-Real-IP: 10.0.0.5\r\n"), 403},
      {"metrics posted", post("/metrics", ""), 404},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status(c.bytes), c.status);
  }
  // From the trusted proxy: the client it names decides.
  struct Forwarded {
    const char* header;
    int status;
  };
  for (const Forwarded& f : {Forwarded{"X-Forwarded-For: 10.0.0.5\r\n", 200},
                             Forwarded{"X-Forwarded-For: 10.0.0.5, 8.8.8.8\r\n", 403},
                             Forwarded{"X-Forwarded-For: 8.8.8.8\r\n", 403}, Forwarded{"", 403}}) {
    SCOPED_TRACE(f.header);
    EXPECT_EQ(status(get("/metrics", f.header), "127.0.0.2"), f.status);
  }
  // The health checks answered have no line; the POST, which no route takes,
  // has. The log's writer may still hold the last lines when the last reply
  // is in: every other request's line is waited for first.
  const std::regex requestLine(R"(\| \d{3} \|)");
  // Takes a fresh copy of the output at each call, so it can be asked again while lines are still
  // coming. The copy is named because the regex iterators point into it.
  const auto requestLines = [&] {
    const std::string out = service.server().out();
    return std::distance(std::sregex_iterator(out.begin(), out.end(), requestLine), std::sregex_iterator());
  };
  // Unlogged: the two health checks answered, and the redirect, whose line
  // is a debug line of its own.
  const auto logged = static_cast<std::ptrdiff_t>(cases.size() + 4 - 3);
  // Waits for at least that many lines so that a surplus ends the wait as well. The exact
  // comparison below then turns the surplus into a failure.
  EXPECT_TRUE(eventually([&] { return requestLines() >= logged; }, 10s)) << service.server().out();
  const std::string out = service.server().out();
  EXPECT_EQ(requestLines(), logged) << out;
  // The class after the path accepts a query or the closing quotation mark, so it covers both ways
  // a health check could appear, but not "/healthz/", which is the redirect.
  EXPECT_FALSE(std::regex_search(out, std::regex(R"(\| GET +"/healthz[?"])"))) << out;
  // The class without line breaks keeps the match within one line, so the 404 and the POST must
  // belong to the same request.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\| 404 \|[^\n]*POST +"/healthz")"))) << out;
}

// Behind a proxy on this machine, only the header the operator names tells
// the client: a proxy that sets X-Real-IP passes the client's own
// X-Forwarded-For along, which would otherwise pass for loopback.
TEST(MonitorRoutes, BelieveOnlyTheClientAddressHeaderTheOperatorNames) {
  struct Case {
    const char* believed;  // TALLY_CLIENT_ADDRESS_HEADER; empty: the default
    const char* headers;
    int status;
  };
  const Case cases[] = {
      {"X-Real-IP", "X-Real-IP: 10.1.1.1\r\nX-Forwarded-For: 127.0.0.1\r\n", 403},
      {"X-Real-IP", "X-Forwarded-For: 127.0.0.1\r\nX-Real-IP: 10.1.1.1\r\n", 403},
      {"X-Real-IP", "X-Real-IP: 127.0.0.5\r\n", 200},
      {"X-Real-IP", "X-Real-IP: 127.0.0.5\r\nX-Real-IP: 10.1.1.1\r\n", 200},
      {"", "X-Real-IP: 127.0.0.5\r\nX-Forwarded-For: 10.1.1.1\r\n", 403},
      {"", "X-Forwarded-For: 10.1.1.1\r\n", 403},
      {"", "X-Forwarded-For: 127.0.0.5\r\n", 200},
  };
  // The setting is given to a service when it is started, so each value gets a service of its own,
  // and the cases for that value share it.
  for (const char* believed : {"", "X-Real-IP"}) {
    std::map<std::string, std::string> settings{{"TALLY_METRICS", "loopback"},
                                                {"TALLY_TRUSTED_PROXIES", "127.0.0.1"}};
    // For the default the setting is left out altogether, as an operator who never heard of it
    // would have it.
    if (*believed != '\0') settings.emplace("TALLY_CLIENT_ADDRESS_HEADER", believed);
    RunningService service(settings);
    for (const Case& c : cases) {
      // Wrapped in a string_view so that the texts are compared. Two plain pointers would be
      // compared by address.
      if (std::string_view(c.believed) != believed) continue;
      SCOPED_TRACE(std::string(believed) + " | " + c.headers);
      // This address is the trusted proxy and is itself in loopback, so it could read the metrics
      // in its own name. A 403 therefore shows that the header was believed over the address of
      // the connection.
      RawSocket socket(service.port(), "127.0.0.1");
      socket.send(get("/metrics", c.headers));
      EXPECT_EQ(statusOf(socket.readUntil("\r\n\r\n", 10s)), c.status);
    }
  }
}

}  // namespace
}  // namespace tally::testing
