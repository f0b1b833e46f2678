#include "json/render.hpp"

#include "base/utf8.hpp"

#include <array>
#include <charconv>

namespace tally::json {

namespace {

// ASCII bytes that cannot appear in the output as themselves.
constexpr std::array<bool, 128> kEscaped = [] {
  std::array<bool, 128> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

void appendAsciiEscape(std::string& out, char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(c);
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// Bytes that go out as they are: ASCII that needs no escape.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < 0x80; ++c) table[c] = !kEscaped[c];
  return table;
}();

// U+2028 and U+2029 end a line in JavaScript source.
bool isJavaScriptLineBreak(std::string_view sequence) noexcept {
  return sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";
}

// Appends `text`, from its first byte that cannot go out as it is.
void appendEscaping(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (kEscaped[byte]) {
        out.append(text.substr(run, i - run));
        appendAsciiEscape(out, text[i]);
        run = i + 1;
      }
      ++i;
      continue;
    }
    const base::Utf8Piece unit = base::firstUtf8Piece(text.substr(i));
    const std::string_view sequence = text.substr(i, unit.size);
    if (!unit.valid || isJavaScriptLineBreak(sequence)) {
      out.append(text.substr(run, i - run));
      out.append(!unit.valid ? "\\ufffd" : sequence.back() == '\xA8' ? "\\u2028" : "\\u2029");
      run = i + unit.size;
    }
    i += unit.size;
  }
  out.append(text.substr(run));
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  // Most texts (every key, most values) are plain ASCII: one look at each
  // byte, then one copy.
  std::size_t plain = 0;
  while (plain < text.size() && kPlain[static_cast<unsigned char>(text[plain])]) ++plain;
  out.push_back('"');
  out.append(text.substr(0, plain));
  if (plain < text.size()) appendEscaping(out, text.substr(plain));
  out.push_back('"');
}

namespace detail {

void appendJsonInteger(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendLineBreak(std::string& out, std::size_t level) {
  // One append for the break and its indent: a list of records has several
  // per record.
  static constexpr std::string_view kBreak =
      "\n                                                                ";
  const std::size_t length = 1 + 4 * level;
  if (length <= kBreak.size()) {
    out.append(kBreak.substr(0, length));
  } else {
    out.push_back('\n');
    out.append(4 * level, ' ');
  }
}

}  // namespace detail

}  // namespace tally::json
