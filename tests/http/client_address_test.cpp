/*
 * Runs tables of rows through the proxy list, the client address lookup, the parser for the header
 * name and the address grouping. A parsed list decides twice in the lookup: first whether the
 * peer's forwarding header is read at all, then which hops inside it are skipped. Rows build their
 * own inputs and share no state. The scoped trace names the row in a failure, since an assertion
 * inside a loop would not.
 */
#include "http/client_address.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tally::http {
namespace {

// An address that cannot be read, such as an empty one or one with a port, is a plain false and
// not an exception. A blank list is valid and matches nobody.
TEST(TrustedProxies, MatchesAddressesAndRanges) {
  struct Case {
    const char* list;
    const char* address;
    bool trusted;
  };
  const Case cases[] = {
      {"", "127.0.0.1", false},
      {"   ", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {" 10.0.0.1 ,\t::1 ", "::1", true},
      {" 10.0.0.1 ,\t::1 ", "10.0.0.1", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"::1", "127.0.0.1", false},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.5", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"fe80::/10", "fe80::1%eth0", true},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"10.0.0.0/8", "not-an-address", false},
      {"10.0.0.0/8", "", false},
      {"10.0.0.0/8", "10.0.0.1:8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " trusts " + c.address);
    EXPECT_EQ(TrustedProxies::parse(c.list).trusts(c.address), c.trusted);
  }
}

TEST(TrustedProxies, KeepsTheListForTheStartUpMessage) {
  const TrustedProxies proxies = TrustedProxies::parse("  10.0.0.0/8, ::1 ");
  EXPECT_EQ(proxies.text(), "10.0.0.0/8, ::1");
  EXPECT_FALSE(proxies.empty());
  EXPECT_TRUE(TrustedProxies::parse(" ").empty());
}

// One bad entry refuses the whole list, even beside a good one, so a typing slip cannot quietly
// shorten it.
TEST(TrustedProxies, RejectsEntriesThatAreNotAddressesOrRanges) {
  struct Case {
    const char* list;
    // The quotes are part of the expected text. An empty entry must show up as a pair of quotes,
    // because a bare empty string would be found in every message.
    const char* named;
  };
  // An empty entry is an error once there is a comma, although a wholly blank list is accepted.
  // Prefix lengths end at 32 and 128, so 33 and 129 are the first values out of range.
  const Case cases[] = {
      {"localhost", "\"localhost\""},
      {"10.0.0.1, bogus", "\"bogus\""},
      {"10.0.0.0/33", "\"10.0.0.0/33\""},
      {"::/129", "\"::/129\""},
      {"10.0.0.0/", "\"10.0.0.0/\""},
      {"10.0.0.0/+8", "\"10.0.0.0/+8\""},
      {"10.0.0.0/-1", "\"10.0.0.0/-1\""},
      {"10.0.0.0/8/8", "\"10.0.0.0/8/8\""},
      {"10.0.0/8", "\"10.0.0/8\""},
      {"010.0.0.1", "\"010.0.0.1\""},
      {"10.0.0.1:80", "\"10.0.0.1:80\""},
      {"[::1]", "\"[::1]\""},
      {"10.0.0.1,", "\"\""},
      {"10.0.0.1, ,::1", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    try {
      TrustedProxies::parse(c.list);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------

struct AddressCase {
  const char* name;
  const char* trusted;
  const char* peer;
  // Order counts and a name may repeat. The values are std::string so that one can hold a NUL: the
  // row with length 9 keeps seven characters, the NUL and the x, where a C string would end early
  // and read as the valid 1.2.3.4.
  std::vector<std::pair<std::string, std::string>> headers;
  const char* client;
  const char* believed = "X-Forwarded-For";  // the header the operator names
};

// The header views point into `storage`, as they point into the parsed
// message in the server.
Request requestWith(const std::vector<std::pair<std::string, std::string>>& storage) {
  Request request;
  request.method = "GET";
  // The loop must bind by reference: copies would die with each iteration and leave the views
  // dangling. For the same reason the storage has to outlive the request.
  for (const auto& [name, value] : storage) request.headers.push_back({name, value});
  return request;
}

TEST(ClientAddress, BelievesForwardingHeadersOnlyFromTrustedProxies) {
  const std::vector<AddressCase> cases = {
      {"no headers", "", "203.0.113.9", {}, "203.0.113.9"},
      {"nobody trusted", "", "203.0.113.9", {{"X-Forwarded-For", "1.2.3.4"}}, "203.0.113.9"},
      {"nobody trusted, real ip", "", "203.0.113.9", {{"X-Real-IP", "1.2.3.4"}}, "203.0.113.9"},
      {"peer not in the list", "10.0.0.1", "10.0.0.2", {{"X-Forwarded-For", "1.2.3.4"}}, "10.0.0.2"},
      {"single hop", "10.0.0.1", "10.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
      {"trusted hops skipped from the right",
       "10.0.0.0/8",
       "10.0.0.1",
       {{"X-Forwarded-For", "198.51.100.7, 10.0.0.5,10.0.0.6"}},
       "198.51.100.7"},
      {"forged entries left of the client",
       "10.0.0.0/8",
       "10.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6, 198.51.100.7, 10.0.0.5"}},
       "198.51.100.7"},
      {"all hops trusted", "10.0.0.0/8", "10.0.0.1", {{"X-Forwarded-For", "10.0.0.5, 10.0.0.6"}}, "10.0.0.5"},
      {"header name in any case",
       "10.0.0.1",
       "10.0.0.1",
       {{"x-forwarded-for", "198.51.100.7"}},
       "198.51.100.7"},
      {"forged first header, proxy's second",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.7"}},
       "198.51.100.7"},
      {"invalid entry names nobody; X-Real-IP is not read",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "198.51.100.7, unknown"}, {"X-Real-IP", "192.0.2.4"}},
       "10.0.0.1"},
      {"entry with a port is invalid",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "198.51.100.7:4711"}},
       "10.0.0.1"},
      {"empty entry is invalid",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "198.51.100.7,,1.2.3.4"}},
       "10.0.0.1"},
      {"NUL inside an entry",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", std::string("1.2.3.4\0x", 9)}},
       "10.0.0.1"},
      {"empty header names nobody; X-Real-IP is not read",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", ""}, {"X-Real-IP", "192.0.2.4"}},
       "10.0.0.1"},
      {"X-Real-IP alone is not read unless named",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Real-IP", "192.0.2.4"}},
       "10.0.0.1"},
      {"X-Real-IP trimmed",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Real-IP", "  192.0.2.4\t"}},
       "192.0.2.4",
       "X-Real-IP"},
      {"named in another case",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Real-IP", "192.0.2.4"}},
       "192.0.2.4",
       "x-real-ip"},
      {"invalid X-Real-IP", "10.0.0.1", "10.0.0.1", {{"X-Real-IP", "unknown"}}, "10.0.0.1", "X-Real-IP"},
      {"X-Real-IP with a port",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Real-IP", "192.0.2.4:80"}},
       "10.0.0.1",
       "X-Real-IP"},
      {"repeated X-Real-IP is ambiguous",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Real-IP", "6.6.6.6"}, {"X-Real-IP", "192.0.2.4"}},
       "10.0.0.1",
       "X-Real-IP"},
      // A proxy that sets X-Real-IP passes the client's own X-Forwarded-For along.
      {"X-Forwarded-For is not read when X-Real-IP is named",
       "127.0.0.1",
       "127.0.0.1",
       {{"X-Real-IP", "10.1.1.1"}, {"X-Forwarded-For", "127.0.0.1"}},
       "10.1.1.1",
       "X-Real-IP"},
      {"a client's X-Forwarded-For alone, X-Real-IP named",
       "127.0.0.1",
       "127.0.0.1",
       {{"X-Forwarded-For", "10.9.9.9"}},
       "127.0.0.1",
       "X-Real-IP"},
      {"X-Real-IP is not read when X-Forwarded-For is named",
       "127.0.0.1",
       "127.0.0.1",
       {{"X-Real-IP", "127.0.0.1"}, {"X-Forwarded-For", "10.1.1.1"}},
       "10.1.1.1"},
      {"a header of another name, named",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Client-Address", "192.0.2.8"}, {"X-Forwarded-For", "6.6.6.6"}},
       "192.0.2.8",
       "X-Client-Address"},
      {"IPv6 proxy and client", "::1", "::1", {{"X-Forwarded-For", "2001:db8::5"}}, "2001:db8::5"},
      {"IPv6 range", "fd00::/8", "fd12::1", {{"X-Forwarded-For", "2001:db8::1, fd00::2"}}, "2001:db8::1"},
      {"mapped peer of an IPv4 proxy",
       "127.0.0.1",
       "::ffff:127.0.0.1",
       {{"X-Forwarded-For", "192.0.2.1"}},
       "192.0.2.1"},
      {"mapped hop of an IPv4 range",
       "10.0.0.0/8",
       "10.0.0.1",
       {{"X-Forwarded-For", "192.0.2.1, ::ffff:10.0.0.9"}},
       "192.0.2.1"},
      {"range of proxies, peer outside",
       "10.0.0.0/8",
       "192.168.0.1",
       {{"X-Forwarded-For", "1.2.3.4"}},
       "192.168.0.1"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Request request = requestWith(c.headers);
    EXPECT_EQ(clientAddress(request, c.peer, TrustedProxies::parse(c.trusted), c.believed), c.client);
  }
}

// The name comes back trimmed with its spelling kept, as the lookup matches it in any case. Blank
// text does not mean a default, and a comma is refused, so the setting names a single header.
TEST(ClientAddressHeader, TakesAHeaderNameAndRefusesAnythingElse) {
  EXPECT_EQ(parseClientAddressHeader("X-Forwarded-For"), "X-Forwarded-For");
  EXPECT_EQ(parseClientAddressHeader("  X-Real-IP\t"), "X-Real-IP");
  EXPECT_EQ(parseClientAddressHeader("CF-Connecting-IP"), "CF-Connecting-IP");
  for (const char* wrong : {"", "   ", "X Real IP", "X-Real-IP:", "X-Forwarded-For, X-Real-IP", "Ré"}) {
    SCOPED_TRACE(wrong);
    EXPECT_THROW(parseClientAddressHeader(wrong), std::invalid_argument);
  }
}

// The group counts one host or household: an IPv4 address, an IPv6 /64.
TEST(AddressGroup, IsTheAddressForIpv4AndTheSlash64ForIpv6) {
  // A /64 keeps the first four groups, so 2001:db8:1:2:a:b:c:d becomes 2001:db8:1:2::/64, and ::1,
  // where they are zero, becomes ::/64. A mapped address joins its IPv4 form and a zone is
  // dropped. Text that is no address comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::1", "::/64"},
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [peer, group] : cases) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(addressGroup(peer), group);
  }
}

}  // namespace
}  // namespace tally::http
