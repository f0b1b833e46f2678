#include "api/names.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace tally::api {

namespace {

// C0 controls and DEL are single bytes; C1 controls (U+0080..U+009F) are
// encoded as 0xC2 followed by 0x80..0x9F.
bool hasControlCharacter(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

NameCheck checkName(std::string_view raw) {
  const std::string_view trimmed = base::trimWhitespace(raw);
  if (trimmed.empty()) return {{}, "Give it a name."};
  if (hasControlCharacter(trimmed)) return {{}, "A name cannot hold line breaks, tabs or other control characters."};
  if (base::countCharacters(trimmed) > kMostNameCharacters) return {{}, "A name has at most 64 characters."};
  return {std::string(trimmed), {}};
}

}  // namespace tally::api
