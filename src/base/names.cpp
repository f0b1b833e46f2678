#include "base/names.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tally::base {

namespace {

// The kinds of characters a name may not hold, or nothing.
enum class Unfit { none, illFormed, control, invisible };

Unfit firstUnfit(std::string_view text) noexcept {
  while (!text.empty()) {
    const Utf8Piece piece = firstUtf8Piece(text);
    if (!piece.valid) return Unfit::illFormed;
    switch (u_charType(static_cast<UChar32>(piece.codePoint))) {
      case U_CONTROL_CHAR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        return Unfit::control;
      case U_FORMAT_CHAR:
        return Unfit::invisible;
      default:
        break;
    }
    text.remove_prefix(piece.size);
  }
  return Unfit::none;
}

bool wellFormed(std::string_view text) noexcept {
  while (!text.empty()) {
    const Utf8Piece piece = firstUtf8Piece(text);
    if (!piece.valid) return false;
    text.remove_prefix(piece.size);
  }
  return true;
}

// ICU makes its NFC instance on first use behind a once-flag of its own,
// which ThreadSanitizer cannot see into (ICU is not built with it); holding
// the instance in a static of ours makes every later thread reach it through
// the language's guarded initialisation, which it does see. Null when ICU
// cannot make it.
const icu::Normalizer2* nfcInstance() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* made = icu::Normalizer2::getNFCInstance(status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  return instance;
}

}  // namespace

NameCheck checkName(std::string_view raw) {
  const std::string_view trimmed = trimWhitespace(raw);
  if (trimmed.empty()) return {{}, "Give it a name."};
  switch (firstUnfit(trimmed)) {
    case Unfit::illFormed:
      return {{}, "A name must be text (UTF-8)."};
    case Unfit::control:
      return {{}, "A name cannot hold line breaks, tabs or other control characters."};
    case Unfit::invisible:
      return {{}, "A name cannot hold invisible characters, such as zero-width spaces or direction marks."};
    case Unfit::none:
      break;
  }
  if (countCharacters(trimmed) > kMostNameCharacters) return {{}, "A name has at most 64 characters."};
  return {std::string(trimmed), {}};
}

std::string nameKey(std::string_view name) {
  if (!wellFormed(name)) return std::string(name);
  const icu::Normalizer2* nfc = nfcInstance();
  if (nfc == nullptr) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString folded = nfc->normalize(text, status);
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  const icu::UnicodeString key = nfc->normalize(folded, status);
  if (U_FAILURE(status)) return std::string(name);
  std::string out;
  key.toUTF8String(out);
  return out;
}

}  // namespace tally::base
