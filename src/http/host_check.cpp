/*
 * Turns the text of a Host into one normal form and compares it with a list of permitted hosts.
 * parseAuthority splits off the port and sends the rest to ipv6Literal or registeredName, which
 * check and normalise it. AllowedHosts::parse and defaults build their entries through that same
 * function, so allows can compare hosts with plain string equality. An Authority built by hand
 * must already be in that form to match.
 */
#include "http/host_check.hpp"

#include "base/ascii.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace tally::http {

namespace {

// What RFC 3986 allows in a registered name, but for the comma, which would
// make a Host read as a list of two.
bool nameCharacter(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+;=%").find(c) != std::string_view::npos;
}

// "[0:0::1]" -> "[::1]", so that one address has one spelling.
std::optional<std::string> ipv6Literal(std::string_view inside) {
  in6_addr address{};
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  if (::inet_pton(AF_INET6, std::string(inside).c_str(), &address) != 1) return std::nullopt;
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) return std::nullopt;
  return fmt::format("[{}]", text);
}

// Empty input passes and gives an empty host, so a caller that needs a name must test for it. A
// lone "." keeps its dot, while "Tally.Example." becomes "tally.example".
std::optional<std::string> registeredName(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), nameCharacter)) return std::nullopt;
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), base::lowerAscii);
  return out;
}

// Reads "8080" into `port`; "" leaves it empty. False for letters or a
// number past 65535.
bool readPort(std::string_view text, std::optional<unsigned>& port) noexcept {
  if (text.empty()) return true;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end must be checked too:
  // "80a" parses as 80 but ends early. A number too large for unsigned comes back as an error.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = value;
  return true;
}

}  // namespace

std::optional<Authority> parseAuthority(std::string_view text) {
  Authority out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto host = ipv6Literal(text.substr(1, close - 1));
    if (!host) return std::nullopt;
    out.host = std::move(*host);
    rest = text.substr(close + 1);
    // After the bracket a port or nothing may follow: "[::1]:80" leaves ":80", while "[::1]80" is
    // refused.
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    // Splitting at the first colon leaves "1:2" as the port of "a:1:2", which readPort refuses.
    const auto colon = text.find(':');
    auto host = registeredName(text.substr(0, colon));
    if (!host) return std::nullopt;
    out.host = std::move(*host);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (!rest.empty() && !readPort(rest.substr(1), out.port)) return std::nullopt;
  return out;
}

AllowedHosts AllowedHosts::parse(std::string_view list) {
  AllowedHosts hosts;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view entry = base::trimSpaces(list.substr(0, comma));
    if (!entry.empty()) {
      auto authority = parseAuthority(entry);
      // ":8080" parses with an empty host; as an entry it would match requests that name no host.
      if (!authority || authority->host.empty()) {
        throw std::invalid_argument("\"" + std::string(entry) + "\" is not a host or host:port");
      }
      hosts.entries_.push_back(std::move(*authority));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (hosts.entries_.empty()) throw std::invalid_argument("the list names no host");
  return hosts;
}

bool isLocalhostName(std::string_view host) noexcept {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kName = "localhost";
  if (host.size() < kName.size()) return false;
  const std::string_view last = host.substr(host.size() - kName.size());
  const bool named = std::equal(last.begin(), last.end(), kName.begin(),
                                [](char a, char b) { return base::lowerAscii(a) == b; });
  // The character before the suffix must be a dot, so "a.localhost" passes and "notlocalhost" does
  // not.
  return named && (host.size() == kName.size() || host[host.size() - kName.size() - 1] == '.');
}

AllowedHosts AllowedHosts::defaults(std::string_view listenHost) {
  AllowedHosts hosts = parse("localhost, 127.0.0.1, [::1]");
  // A bare "::1" would be split at its first colon, so it gets brackets before parsing.
  const bool bareIpv6 = listenHost.find(':') != std::string_view::npos && !listenHost.starts_with('[');
  const std::string bracketed = bareIpv6 ? fmt::format("[{}]", listenHost) : std::string(listenHost);
  // A listening host that does not parse, or that carries a port, is left out without an error.
  if (auto own = parseAuthority(bracketed); own && !own->host.empty() && !own->port) {
    if (std::find(hosts.entries_.begin(), hosts.entries_.end(), *own) == hosts.entries_.end()) {
      hosts.entries_.push_back(std::move(*own));
    }
  }
  return hosts;
}

bool AllowedHosts::allows(const Authority& authority, unsigned listenPort) const noexcept {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Authority& entry) {
    if (entry.host != authority.host) return false;
    // A request without a port does not match an entry that has one, even when listenPort equals
    // it.
    if (entry.port) return authority.port == entry.port;
    return !authority.port || *authority.port == listenPort;
  });
}

std::string AllowedHosts::text() const {
  std::string out;
  for (const Authority& entry : entries_) {
    if (!out.empty()) out += ", ";
    out += entry.host;
    if (entry.port) out += fmt::format(":{}", *entry.port);
  }
  return out;
}

}  // namespace tally::http
