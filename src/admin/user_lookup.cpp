/*
 * Finds a uid within the caller's write transaction and quotes text for JSON.
 */
#include "user_lookup.hpp"

#include "store/scan_target.hpp"

#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace tally::admin {

// The optional stays empty unless the row callback runs, so a missing user is told apart from any
// uid value.
std::int64_t uidIn(store::WriteTransaction& transaction, const std::string& name) {
  std::optional<std::int64_t> uid;
  transaction.forEachRow("SELECT uid FROM users WHERE name=?", {name}, [&uid](const store::CurrentRow& row) {
    std::int64_t found = 0;
    const store::Target target(&found);
    row.scanInto({&target, 1});
    uid = found;
  });
  if (!uid) throw std::runtime_error("there is no user named \"" + name + "\"");
  return *uid;
}

std::string jsonText(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += ch;
    }
  }
  return out + '"';
}

}  // namespace tally::admin
