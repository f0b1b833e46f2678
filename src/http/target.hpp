#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tally::http {

struct Target {
  std::string path;        // percent-decoded
  std::string_view query;  // raw, without "?"
  // The absolute form's authority ("host:8080" of "http://host:8080/a"), as
  // sent; nothing for the origin form. It names the host in the Host
  // header's place.
  std::optional<std::string_view> authority;
};

// Splits a request target into its decoded path and raw query. Takes the
// origin form ("/a%20b?x=1") and the absolute form ("http://host/a?x=1",
// whose path is "/" when it has none). Gives nothing for a malformed percent
// escape or a target of another form.
std::optional<Target> parseTarget(std::string_view target);

}  // namespace tally::http
