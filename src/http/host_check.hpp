#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally::http {

// The host a request names: its Host header, or the authority of an
// absolute-form target ("http://host:port/path"), which takes the header's
// place.
struct Authority {
  // In lower case and without a trailing dot ("LocalHost." is "localhost");
  // an IPv6 address in brackets and in its shortest form ("[::1]").
  std::string host;
  // Nothing when the text gives no port (or an empty one after the colon).
  std::optional<unsigned> port;

  bool operator==(const Authority&) const = default;
};

// Reads "host", "host:port" or "[v6-address]:port" as a Host header may
// carry it: a name of letters, digits and the characters a URI allows
// there, an IPv4 or bracketed IPv6 address, and a port up to 65535. Gives
// nothing for anything else, such as spaces, user information ("a@host") or
// a second colon.
std::optional<Authority> parseAuthority(std::string_view text);

// Whether `host` (a name as configured, any case, with or without a
// trailing dot) is "localhost" or a name below it ("tally.localhost"): names
// that always mean this machine's loopback interface (RFC 6761), so that
// they need no resolver, and a root without /etc/hosts still knows them.
bool isLocalhostName(std::string_view host) noexcept;

// The hosts the service answers for. A page on another site can have a
// browser send requests to the service by giving its own name an address of
// this machine (DNS rebinding); the browser then sends that name as the Host.
// Refusing every name the operator did not list keeps such pages out.
// Immutable once made; safe to share between threads.
class AllowedHosts {
 public:
  // A comma-separated list of host or host:port entries, such as
  // "tally.example, localhost:8080, [::1]". An entry with a port admits that
  // host with that port only; an entry without one admits the host with the
  // port the service listens on, or with no port at all (as a proxy in front
  // sends it for its own default port). Throws std::invalid_argument naming a
  // malformed entry, or for a list without any.
  static AllowedHosts parse(std::string_view list);

  // localhost, 127.0.0.1, [::1] and `listenHost` (the host of the listening
  // address: a name, or an address with or without brackets), each without
  // a port.
  static AllowedHosts defaults(std::string_view listenHost);

  // Whether a request naming `authority` is meant for this service, which
  // listens on `listenPort`.
  bool allows(const Authority& authority, unsigned listenPort) const noexcept;

  // "localhost, 127.0.0.1, [::1]": the entries in their normal form.
  std::string text() const;

 private:
  std::vector<Authority> entries_;
};

}  // namespace tally::http
