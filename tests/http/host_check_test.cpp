/*
 * Checks how the host and port of a request are parsed, compared with a list of allowed hosts, and
 * how that list is parsed or filled with defaults. Requests and list entries must end up in the
 * same normal form, because matching relies on it: "LOCALHOST.:8080" has to meet the entry
 * "localhost". The last test covers a separate question, which names mean loopback without a
 * lookup.
 */
#include "http/host_check.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tally::http {
namespace {

// The normal form is lower case, without a trailing dot, with IPv6 shortened inside its brackets
// and the port as a number, so 08080 equals 8080.
TEST(HostCheck, AuthoritiesAreReadInTheirNormalForm) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;  // -1: none
  };
  // A colon with no digits after it means no port, and 65535 is the highest port, so 65536 fails.
  // An empty text and a lone dot do parse; refusing them is left to the list check. IPv6 needs
  // brackets, since its own colons would be mistaken for the one before a port.
  const Case cases[] = {
      {"localhost", true, "localhost", -1},
      {"localhost:8080", true, "localhost", 8080},
      {"LocalHost.:8080", true, "localhost", 8080},
      {"localhost:", true, "localhost", -1},
      {"localhost:08080", true, "localhost", 8080},
      {"127.0.0.1:80", true, "127.0.0.1", 80},
      {"[::1]:8080", true, "[::1]", 8080},
      {"[0:0:0:0:0:0:0:1]", true, "[::1]", -1},
      {"[::FFFF:127.0.0.1]:1", true, "[::ffff:127.0.0.1]", 1},
      {"tally-1.example_x~", true, "tally-1.example_x~", -1},
      {"", true, "", -1},
      {".", true, ".", -1},

      {"local host", false, "", 0},
      {"attacker@localhost", false, "", 0},
      {"localhost:80a", false, "", 0},
      {"localhost:65536", false, "", 0},
      {"localhost:-1", false, "", 0},
      {"localhost:1:2", false, "", 0},
      {"a,b", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
      {"[localhost]", false, "", 0},
      {"::1", false, "", 0},
      {"host/path", false, "", 0},
      {"\xc3\xa9t\xc3\xa9", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto authority = parseAuthority(c.text);
    // This must be an ASSERT, as the lines below dereference the result. A mismatch ends the whole
    // test, including the rows that follow.
    ASSERT_EQ(authority.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(authority->host, c.host);
    EXPECT_EQ(authority->port, c.port < 0 ? std::nullopt : std::optional<unsigned>(c.port));
  }
}

TEST(HostCheck, OnlyListedHostsWithTheirPortsAreAllowed) {
  struct Case {
    const char* list;  // nullptr: the defaults for a service on "localhost"
    const char* host;
    bool allowed;
  };
  const unsigned listening = 8080;
  // An entry without a port admits a request with no port or with the listening one:
  // "tally.example" accepts itself and :8080 but not :9000. An entry with a port admits that port
  // alone, so "tally.example:8443" refuses both the bare name and :8080.
  const Case cases[] = {
      {nullptr, "localhost:8080", true},
      {nullptr, "localhost", true},
      {nullptr, "LOCALHOST.:8080", true},
      {nullptr, "127.0.0.1:8080", true},
      {nullptr, "[::1]:8080", true},
      {nullptr, "[0::1]:8080", true},
      {nullptr, "localhost:8081", false},
      {nullptr, "localhost:80", false},
      {nullptr, "rebind.attacker.example:8080", false},
      {nullptr, "localhost.attacker.example:8080", false},
      {nullptr, "127.0.0.2:8080", false},
      {nullptr, "", false},

      // A name behind a proxy, with and without a port of its own.
      {"tally.example, tally.example:8443", "tally.example", true},
      {"tally.example, tally.example:8443", "tally.example:8443", true},
      {"tally.example, tally.example:8443", "tally.example:8080", true},
      {"tally.example, tally.example:8443", "tally.example:9000", false},
      {"tally.example:8443", "tally.example", false},
      {"tally.example:8443", "tally.example:8080", false},
      // A list replaces the defaults.
      {"tally.example", "localhost:8080", false},
      {" Tally.Example. , [::1]:8080 ", "tally.example", true},
      {" Tally.Example. , [::1]:8080 ", "[::1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list ? c.list : "defaults") + " / " + c.host);
    const AllowedHosts hosts = c.list ? AllowedHosts::parse(c.list) : AllowedHosts::defaults("localhost");
    const auto authority = parseAuthority(c.host);
    ASSERT_TRUE(authority);
    EXPECT_EQ(hosts.allows(*authority, listening), c.allowed);
  }
}

// The three loopback entries come first, and the listening host is added in normal form only if it
// is not among them. A bare fe80::1 gains brackets, and one that has them already gives the same
// text.
TEST(HostCheck, TheDefaultsAddTheListeningHost) {
  struct Case {
    const char* listenHost;
    const char* text;
  };
  const Case cases[] = {
      {"localhost", "localhost, 127.0.0.1, [::1]"},
      {"127.0.0.1", "localhost, 127.0.0.1, [::1]"},
      {"::1", "localhost, 127.0.0.1, [::1]"},
      {"Tally.Lan", "localhost, 127.0.0.1, [::1], tally.lan"},
      {"192.168.1.5", "localhost, 127.0.0.1, [::1], 192.168.1.5"},
      {"fe80::1", "localhost, 127.0.0.1, [::1], [fe80::1]"},
      {"[fe80::1]", "localhost, 127.0.0.1, [::1], [fe80::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listenHost);
    EXPECT_EQ(AllowedHosts::defaults(c.listenHost).text(), c.text);
  }
}

TEST(HostCheck, AMalformedListIsRefusedNamingTheEntry) {
  // Unlike a proxy list, a blank host list is an error, since it would allow nobody. ":8080" is
  // refused as well, because a port alone names no host.
  const std::pair<const char*, const char*> cases[] = {
      {"", "no host"},    {" , ", "no host"},   {"tally.example, bad host", "\"bad host\""},
      {"a:b", "\"a:b\""}, {"[::1", "\"[::1\""}, {":8080", "\":8080\""},
  };
  for (const auto& [list, message] : cases) {
    SCOPED_TRACE(list);
    try {
      AllowedHosts::parse(list);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

// The names that mean the loopback interface without a resolver: localhost
// and the names below it, in any case and with a trailing dot; no name that
// only ends in the same letters.
TEST(HostCheck, LocalhostAndTheNamesBelowItAreKnownWithoutAResolver) {
  // The last label decides, so "localhost.lan" fails while "tally.localhost" passes. Address
  // literals are false even when they are loopback, because the function judges names only.
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LocalHost.", true},
      {"tally.localhost", true},
      {"a.b.LOCALHOST.", true},
      {"mylocalhost", false},
      {"localhost.lan", false},
      {"localhos", false},
      {"", false},
      {".", false},
      {"127.0.0.1", false},
      {"::1", false},
  };
  for (const auto& [host, loopback] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(isLocalhostName(host), loopback);
  }
}

}  // namespace
}  // namespace tally::http
