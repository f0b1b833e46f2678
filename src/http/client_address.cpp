#include "http/client_address.hpp"
#include "base/ascii.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace tally::http {

namespace {

using AddressBytes = std::array<unsigned char, 16>;

struct ParsedAddress {
  AddressBytes bytes{};
  bool ipv4 = false;
};

// An IPv4 address in dotted-quad form or an IPv6 address, as 16 bytes with
// IPv4 mapped into IPv6, so that both spellings of an IPv4 peer compare equal.
std::optional<ParsedAddress> parseAddress(std::string_view text) {
  // inet_pton reads up to a NUL, so one inside the text would hide the rest.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());

  ParsedAddress parsed;
  in_addr v4{};
  if (::inet_pton(AF_INET, buffer, &v4) == 1) {
    parsed.ipv4 = true;
    parsed.bytes[10] = 0xFF;
    parsed.bytes[11] = 0xFF;
    std::memcpy(parsed.bytes.data() + 12, &v4.s_addr, 4);
    return parsed;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, buffer, &v6) == 1) {
    std::memcpy(parsed.bytes.data(), v6.s6_addr, 16);
    return parsed;
  }
  return std::nullopt;
}

bool validAddress(std::string_view text) { return parseAddress(text).has_value(); }

// The prefix length after the "/" of a range: decimal digits only.
std::optional<unsigned> parsePrefix(std::string_view text, unsigned maximum) {
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > maximum) return std::nullopt;
  return value;
}

bool samePrefix(const AddressBytes& a, const AddressBytes& b, unsigned bits) noexcept {
  const unsigned whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Every X-Forwarded-For header in order, joined as one list: a proxy may add
// its own header instead of appending to the client's.
std::optional<std::string> forwardedFor(const Request& request) {
  std::optional<std::string> joined;
  for (const Header& h : request.headers) {
    if (!base::equalsIgnoringCase(h.name, kForwardedFor)) continue;
    if (joined) {
      joined->push_back(',');
      joined->append(h.value);
    } else {
      joined.emplace(h.value);
    }
  }
  return joined;
}

std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> entries;
  while (true) {
    const std::size_t comma = list.find(',');
    entries.push_back(base::trimWhitespace(list.substr(0, comma)));
    if (comma == std::string_view::npos) return entries;
    list.remove_prefix(comma + 1);
  }
}

// The client the trusted proxies name: the right-most entry that is not a
// trusted proxy itself. Entries to the left of it were written by the client
// and prove nothing.
std::optional<std::string> fromForwardedFor(const Request& request, const TrustedProxies& trusted) {
  const std::optional<std::string> header = forwardedFor(request);
  if (!header) return std::nullopt;
  const std::vector<std::string_view> hops = splitList(*header);
  if (!std::all_of(hops.begin(), hops.end(), validAddress)) return std::nullopt;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (!trusted.trusts(*hop)) return std::string(*hop);
  }
  return std::string(hops.front());
}

// A header such as X-Real-IP names one address; a repeated header leaves it
// open which one the proxy wrote, so it is not believed.
std::optional<std::string> fromSingleAddress(const Request& request, std::string_view header) {
  const auto count = std::count_if(request.headers.begin(), request.headers.end(),
                                   [&](const Header& h) { return base::equalsIgnoringCase(h.name, header); });
  if (count != 1) return std::nullopt;
  const std::string_view value = base::trimWhitespace(request.header(header));
  if (!validAddress(value)) return std::nullopt;
  return std::string(value);
}

bool isTokenCharacter(char ch) noexcept {
  const auto byte = static_cast<unsigned char>(ch);
  if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

}  // namespace

TrustedProxies TrustedProxies::parse(std::string_view list) {
  TrustedProxies proxies;
  proxies.text_ = std::string(base::trimWhitespace(list));
  if (proxies.text_.empty()) return proxies;

  for (const std::string_view entry : splitList(proxies.text_)) {
    const std::size_t slash = entry.find('/');
    const std::optional<ParsedAddress> address = parseAddress(entry.substr(0, slash));
    std::optional<unsigned> bits = address ? std::optional<unsigned>(128) : std::nullopt;
    if (address && slash != std::string_view::npos) {
      bits = parsePrefix(entry.substr(slash + 1), address->ipv4 ? 32 : 128);
      if (bits && address->ipv4) *bits += 96;
    }
    if (!bits) throw std::invalid_argument(fmt::format("\"{}\" is not an IP address or CIDR range", entry));
    proxies.ranges_.push_back(Range{address->bytes, *bits});
  }
  return proxies;
}

bool TrustedProxies::trusts(std::string_view address) const {
  if (ranges_.empty()) return false;
  // A link-local peer may come with its zone ("fe80::1%eth0"); the zone does
  // not change which host it is.
  if (const std::size_t zone = address.find('%');
      zone != std::string_view::npos && address.find(':') < zone) {
    address = address.substr(0, zone);
  }
  const std::optional<ParsedAddress> parsed = parseAddress(address);
  if (!parsed) return false;
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const Range& r) { return samePrefix(parsed->bytes, r.bytes, r.prefixBits); });
}

std::string addressGroup(std::string_view peer) {
  // The server asks for every request; an IPv4 peer is its own group.
  if (peer.find(':') == std::string_view::npos) return std::string(peer);
  std::string_view address = peer;
  if (const std::size_t zone = address.find('%'); zone != std::string_view::npos)
    address = address.substr(0, zone);
  const std::optional<ParsedAddress> parsed = parseAddress(address);
  if (!parsed) return std::string(peer);
  if (parsed->ipv4 || (parsed->bytes[10] == 0xFF && parsed->bytes[11] == 0xFF &&
                       std::all_of(parsed->bytes.begin(), parsed->bytes.begin() + 10,
                                   [](unsigned char b) { return b == 0; }))) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, parsed->bytes.data() + 12, text, sizeof text);
    return text;
  }
  in6_addr prefix{};
  std::memcpy(prefix.s6_addr, parsed->bytes.data(), 8);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

std::string parseClientAddressHeader(std::string_view name) {
  const std::string_view trimmed = base::trimWhitespace(name);
  if (trimmed.empty() || !std::all_of(trimmed.begin(), trimmed.end(), isTokenCharacter)) {
    throw std::invalid_argument(fmt::format("\"{}\" is not a header name", trimmed));
  }
  return std::string(trimmed);
}

std::string clientAddress(const Request& request, std::string_view peer, const TrustedProxies& trusted,
                          std::string_view header) {
  if (!trusted.trusts(peer)) return std::string(peer);
  std::optional<std::string> client = base::equalsIgnoringCase(header, kForwardedFor)
                                          ? fromForwardedFor(request, trusted)
                                          : fromSingleAddress(request, header);
  return client ? *std::move(client) : std::string(peer);
}

}  // namespace tally::http
