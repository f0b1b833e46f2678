#pragma once

#include "http/message.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tally::http {

// The proxies whose forwarding headers are believed: single addresses and
// CIDR ranges, IPv4 or IPv6.
class TrustedProxies {
 public:
  // A comma-separated list such as "127.0.0.1, 10.0.0.0/8, ::1"; empty trusts
  // nobody. Throws std::invalid_argument naming the entry that is not an
  // address or range.
  static TrustedProxies parse(std::string_view list);

  bool trusts(std::string_view address) const;
  bool empty() const noexcept { return ranges_.empty(); }
  // The list as given, for the start-up message.
  const std::string& text() const noexcept { return text_; }

 private:
  // An address in its 16-byte IPv6 form (IPv4 mapped), and how many leading
  // bits must match.
  struct Range {
    std::array<unsigned char, 16> bytes{};
    unsigned prefixBits = 128;
  };
  std::vector<Range> ranges_;
  std::string text_;
};

// The forwarding header believed when no other is named.
inline constexpr std::string_view kForwardedFor = "X-Forwarded-For";

// The name of the one forwarding header to believe, as the operator gives
// it: trimmed, and a header field name (letters, digits and !#$%&'*+-.^_`|~).
// Throws std::invalid_argument when it is empty or not such a name.
std::string parseClientAddressHeader(std::string_view name);

// The address of the client of a request that came from `peer`. Only when
// `peer` is trusted is a forwarding header read, and only the one named
// `header` (any letter case): the others come from wherever the client
// wrote them, since a proxy replaces only the header it sets and passes
// the rest along. X-Forwarded-For is read from its right end, skipping
// trusted proxies, to the first address that is not one (every entry must
// be a valid address); any other header must hold one valid address, once.
// Otherwise, and when the header does not help, `peer` itself.
std::string clientAddress(const Request& request, std::string_view peer, const TrustedProxies& trusted,
                          std::string_view header = kForwardedFor);

// The group a connection's own address counts in for the limits on
// connections and reply memory: an IPv4 address by itself, an IPv6 address
// by its /64 ("2001:db8:1:2::/64"), which is what one household or host is
// given and can fill with addresses at will. Text that is no address is its
// own group.
std::string addressGroup(std::string_view peer);

}  // namespace tally::http
