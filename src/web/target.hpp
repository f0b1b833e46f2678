#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tally::web {

struct Target {
  std::string path;       // percent-decoded
  std::string_view query;  // raw, without "?"
};

// Splits a request target into its decoded path and raw query. Takes the
// origin form ("/a%20b?x=1") and the absolute form ("http://host/a?x=1",
// whose path is "/" when it has none). Gives nothing for a malformed percent
// escape or a target of another form.
std::optional<Target> parseTarget(std::string_view target);

}  // namespace tally::web
