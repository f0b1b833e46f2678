/*
 * Decodes the sequence at the start of a text, or measures its ill-formed prefix, in one pass over
 * at most four bytes.
 */
#include "base/utf8.hpp"

namespace tally::base {

Utf8Piece firstUtf8Piece(std::string_view text) noexcept {
  if (text.empty()) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true, lead};
  // The allowed range of the second byte depends on the lead; it excludes
  // overlong forms, surrogates and code points above U+10FFFF.
  std::size_t continuations = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t codePoint = 0;
  // Leads 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the invalid case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }
  for (std::size_t i = 1; i <= continuations; ++i) {
    // The i bytes before this one were acceptable, so i is the prefix's size: E2 82 41 fails at i
    // = 2.
    if (i >= text.size() || byte(i) < low || byte(i) > high) return {i, false, 0};
    // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, true, codePoint};
}

}  // namespace tally::base
