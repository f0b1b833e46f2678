#pragma once

#include <cstddef>
#include <string_view>

namespace tally::base {

// One piece of UTF-8 at the start of a text: a well-formed sequence with its
// code point, or an ill-formed one. Overlong forms, surrogates and code
// points above U+10FFFF are ill-formed.
//
// An ill-formed piece's `size` is its maximal subpart: the longest prefix
// that could begin a well-formed sequence (at least one byte), which is what
// a decoder that replaces each maximal subpart by one U+FFFD (as browsers
// do) takes as one replacement. Callers choose their rule for such bytes:
//   - the JSON decoder and writer replace the `size` bytes by one U+FFFD, so
//     that a body reads as a browser would read it;
//   - the log's quoting shows each byte of them as \xNN and goes on at the
//     next byte, so that the operator sees every byte that was sent.
struct Utf8Piece {
  std::size_t size = 0;  // at least 1 for a non-empty text
  bool valid = false;
  char32_t codePoint = 0;  // when valid
};

// The first piece of `text`; size 0 for an empty text.
Utf8Piece firstUtf8Piece(std::string_view text) noexcept;

}  // namespace tally::base
