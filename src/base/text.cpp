#include "base/text.hpp"

#include "base/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <iterator>

namespace tally::base {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Code points above U+007E that a log reader could not see or that would
// disturb the line: controls, format characters, separators other than the
// ASCII space, private use and noncharacters (those of the form U+xFFFE and
// U+xFFFF are tested apart). Sorted.
constexpr CodePointRange kUnprintable[] = {
    {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

bool printable(char32_t cp) noexcept {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  const auto* it = std::upper_bound(std::begin(kUnprintable), std::end(kUnprintable), cp,
                                    [](char32_t value, const CodePointRange& r) { return value < r.first; });
  return it == std::begin(kUnprintable) || cp > std::prev(it)->last;
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  constexpr char kDigits[] = "0123456789abcdef";
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
}

// The escape for an ASCII control, or empty when it has no letter escape.
std::string_view letterEscape(char32_t cp) noexcept {
  switch (cp) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return {};
  }
}

void appendEscaped(std::string& out, char32_t cp) {
  if (const std::string_view letter = letterEscape(cp); !letter.empty()) {
    out.append(letter);
  } else if (cp < 0x20 || cp == 0x7F) {
    appendHex(out, "\\x", cp, 2);
  } else if (cp <= 0xFFFF) {
    appendHex(out, "\\u", cp, 4);
  } else {
    appendHex(out, "\\U", cp, 8);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const Utf8Piece piece = firstUtf8Piece(text);
    if (!piece.valid) {
      // Byte by byte: the next one may start a sequence of its own.
      appendHex(out, "\\x", static_cast<unsigned char>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
    if (piece.codePoint == '"' || piece.codePoint == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(piece.codePoint));
    } else if (printable(piece.codePoint)) {
      out.append(text.substr(0, piece.size));
    } else {
      appendEscaped(out, piece.codePoint);
    }
    text.remove_prefix(piece.size);
  }
  out.push_back('"');
  return out;
}

std::size_t countCharacters(std::string_view text) noexcept {
  std::size_t count = 0;
  while (!text.empty()) {
    const Utf8Piece piece = firstUtf8Piece(text);
    text.remove_prefix(piece.valid ? piece.size : 1);
    ++count;
  }
  return count;
}

std::size_t writeAll(int fd, std::string_view text) noexcept {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  return written;
}

}  // namespace tally::base
