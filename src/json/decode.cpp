#include "json/decode.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>
#include <optional>
#include <string>

namespace tally::json {

namespace {

using detail::FieldTarget;
namespace bj = boost::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// `key` is ASCII. Besides the two cases of each letter, full case folding
// maps exactly two other characters onto ASCII letters: U+017F onto "s" and
// U+212A onto "k".
bool equalIgnoringCase(std::string_view name, std::string_view key) noexcept {
  std::size_t i = 0;
  for (const char k : key) {
    if (i >= name.size()) return false;
    const char lower = base::lowerAscii(k);
    if (base::lowerAscii(name[i]) == lower) {
      ++i;
    } else if (lower == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (lower == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

// The code unit of a "\uXXXX" escape starting at `at`, if there is one.
std::optional<unsigned> unicodeEscapeAt(std::string_view text, std::size_t at) noexcept {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = base::hexDigit(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

bool isHighSurrogate(unsigned unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The parser rejects an escaped surrogate that is not half of a pair; such a
// text is taken with U+FFFD in its place instead. Every backslash of a valid
// body sits inside a string, so walking from one escape to the next needs no
// knowledge of the structure; a body with a backslash elsewhere stays
// invalid after the rewrite. Returns nothing when the body has no such
// escape, which is the common case and costs no copy.
std::optional<std::string> replaceLoneSurrogates(std::string_view body) {
  std::optional<std::string> repaired;
  std::size_t copied = 0;
  std::size_t at = body.find('\\');
  while (at != std::string_view::npos) {
    std::size_t length = 2;
    bool lone = false;
    if (const auto unit = unicodeEscapeAt(body, at)) {
      length = 6;
      if (isHighSurrogate(*unit)) {
        const auto next = unicodeEscapeAt(body, at + 6);
        if (next && isLowSurrogate(*next)) {
          length = 12;
        } else {
          lone = true;
        }
      } else {
        lone = isLowSurrogate(*unit);
      }
    }
    if (lone) {
      if (!repaired) repaired.emplace().reserve(body.size());
      repaired->append(body.substr(copied, at - copied));
      repaired->append("\\ufffd");
      copied = at + 6;
    }
    at = body.find('\\', at + length);
  }
  if (repaired) repaired->append(body.substr(copied));
  return repaired;
}

bool isContinuationByte(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length in bytes of the longest prefix of `text` (valid UTF-8) that
// is whole characters and within `limit`.
std::size_t prefixWithin(std::string_view text, record::TextLimit limit) noexcept {
  if (limit.unit == record::TextLimit::Unit::bytes) {
    if (text.size() <= limit.most) return text.size();
    std::size_t end = limit.most;
    while (end > 0 && isContinuationByte(text[end])) --end;
    return end;
  }
  if (limit.unit == record::TextLimit::Unit::none) return text.size();
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isContinuationByte(text[i])) continue;
    if (characters == limit.most) return i;
    ++characters;
  }
  return text.size();
}

// Receives the parse events of one body. Only the members of the top-level
// object (depth 1) reach the fields; everything nested deeper is skipped.
class MemberHandler {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  enum class Top { nothing, null, object, other };

  explicit MemberHandler(std::span<const FieldTarget> targets) : targets_(targets) {}

  Top top() const noexcept { return top_; }
  std::string_view topKind() const noexcept { return topKind_; }
  // The first mismatch or overlong text, if any: its kind and its message.
  DecodeError failure() const noexcept { return failure_; }
  const std::string& failureMessage() const noexcept { return failureMessage_; }
  std::uint64_t seen() const noexcept { return seen_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    if (depth_ == 0) {
      top_ = Top::object;
    } else {
      valueMismatch("object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    scalarOrOpen("array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
    if (inMembers()) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(bj::string_view last, std::size_t, bj::error_code&) {
    if (!inMembers()) return true;
    if (key_.empty()) {
      current_ = match({last.data(), last.size()});
    } else {
      key_.append(last.data(), last.size());
      current_ = match(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(bj::string_view part, std::size_t, bj::error_code&) {
    if (readsText()) keepText({part.data(), part.size()});
    return true;
  }
  bool on_string(bj::string_view last, std::size_t, bj::error_code&) {
    if (readsText()) {
      storeText({last.data(), last.size()});
      return true;
    }
    scalarOrOpen("string");
    return true;
  }

  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t value, bj::string_view, bj::error_code&) {
    if (inMembers() && current_ != nullptr && current_->integer != nullptr) {
      *current_->integer = value;
      noteSeen();
      return true;
    }
    scalarOrOpen("number");
    return true;
  }
  // Above the signed range, or written with a fraction or an exponent.
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) {
    scalarOrOpen("number");
    return true;
  }
  bool on_double(double, bj::string_view, bj::error_code&) {
    scalarOrOpen("number");
    return true;
  }
  bool on_bool(bool, bj::error_code&) {
    scalarOrOpen("boolean");
    return true;
  }
  bool on_null(bj::error_code&) {
    if (depth_ == 0) top_ = Top::null;
    return true;
  }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool inMembers() const noexcept { return depth_ == 1 && top_ == Top::object; }
  bool readsText() const noexcept { return inMembers() && current_ != nullptr && current_->text != nullptr; }

  const FieldTarget* match(std::string_view name) const noexcept {
    for (const FieldTarget& target : targets_) {
      if (target.key == name) return &target;
    }
    for (const FieldTarget& target : targets_) {
      if (equalIgnoringCase(name, target.key)) return &target;
    }
    return nullptr;
  }

  // How many bytes of a text's raw form can matter to a field with `limit`.
  // A character takes at most 4 bytes, and the repair never makes a text
  // shorter in bytes; 4 more bytes let the piece that straddles the limit be
  // seen whole, so the part within the limit comes out as it would from the
  // whole text, and a text cut here is longer than the limit.
  static std::size_t rawRoom(record::TextLimit limit) noexcept {
    switch (limit.unit) {
      case record::TextLimit::Unit::characters:
        return limit.most * 4 + 4;
      case record::TextLimit::Unit::bytes:
        return limit.most + 4;
      case record::TextLimit::Unit::none:
        break;
    }
    return std::numeric_limits<std::size_t>::max();
  }

  // Keeps a piece of the text being read, as much of it as the field can use.
  void keepText(std::string_view piece) {
    const std::size_t room = rawRoom(current_->limit);
    if (piece.size() > room - text_.size()) {
      piece = piece.substr(0, room - text_.size());
      textCut_ = true;
    }
    text_.append(piece);
  }

  void storeText(std::string_view last) {
    noteSeen();
    std::string& field = *current_->text;
    field.clear();
    if (text_.empty() && !current_->limit.limited()) {
      appendValidUtf8(field, last);  // the common case: the text in one piece, no copy
      return;
    }
    keepText(last);
    appendValidUtf8(field, text_);
    text_.clear();
    const std::size_t within = prefixWithin(field, current_->limit);
    if (textCut_ || within < field.size()) {
      field.resize(within);
      noteTooLong();
    }
    textCut_ = false;
  }

  void noteSeen() noexcept {
    seen_ |= std::uint64_t{1} << static_cast<std::size_t>(current_ - targets_.data());
  }

  void noteTooLong() {
    if (failure_ != DecodeError::none) return;
    failure_ = DecodeError::tooLong;
    const record::TextLimit limit = current_->limit;
    failureMessage_ = "json: the text of \"";
    failureMessage_.append(current_->key);
    failureMessage_.append("\" is longer than ");
    failureMessage_.append(std::to_string(limit.most));
    failureMessage_.append(limit.unit == record::TextLimit::Unit::characters ? " characters" : " bytes");
  }

  // A value that is not what the field (if any) takes: at the top it makes
  // the body a non-object; as a member of the object it is a mismatch.
  void scalarOrOpen(std::string_view kind) {
    if (depth_ == 0) {
      top_ = Top::other;
      topKind_ = kind;
    } else {
      valueMismatch(kind);
    }
  }

  void valueMismatch(std::string_view kind) {
    if (!inMembers() || current_ == nullptr || failure_ != DecodeError::none) return;
    failure_ = DecodeError::typeMismatch;
    failureMessage_ = "json: cannot decode a JSON ";
    failureMessage_.append(kind);
    failureMessage_.append(current_->integer != nullptr ? " into the integer field \""
                                                        : " into the text field \"");
    failureMessage_.append(current_->key);
    failureMessage_.append("\"");
    if (kind == "number") failureMessage_.append(" (fraction, exponent or out of range)");
  }

  std::span<const FieldTarget> targets_;
  std::size_t depth_ = 0;
  Top top_ = Top::nothing;
  std::string_view topKind_;
  const FieldTarget* current_ = nullptr;  // the field of the member being read; none when skipped
  std::string key_;                       // a key that arrives in pieces
  std::string text_;                      // a text that arrives in pieces, or is limited
  bool textCut_ = false;                  // whether text_ stopped at its field's room
  DecodeError failure_ = DecodeError::none;
  std::string failureMessage_;
  std::uint64_t seen_ = 0;  // see DecodeResult::seen
};

}  // namespace

void appendValidUtf8(std::string& out, std::string_view bytes) {
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const base::Utf8Piece unit = base::firstUtf8Piece(bytes.substr(i));
    if (!unit.valid) {
      out.append(bytes.substr(run, i - run));
      out.append(kReplacement);
      run = i + unit.size;
    }
    i += unit.size;
  }
  out.append(bytes.substr(run));
}

namespace detail {

DecodeResult decodeInto(std::string_view body, std::span<const FieldTarget> targets, bool& committable) {
  committable = false;
  const std::optional<std::string> repaired = replaceLoneSurrogates(body);
  if (repaired) body = *repaired;

  bj::parse_options options;
  options.max_depth = kMaxJsonDepth;
  options.allow_invalid_utf8 = true;  // replaced by the handler, not rejected
  bj::basic_parser<MemberHandler> parser(options, targets);
  bj::error_code ec;
  // With the last buffer given at once, the parser stops after the first
  // complete value and leaves whatever follows unread.
  parser.write_some(false, body.data(), body.size(), ec);
  if (ec) return {DecodeError::syntax, "json: " + ec.message()};

  const MemberHandler& handler = parser.handler();
  switch (handler.top()) {
    case MemberHandler::Top::null:
      return {};
    case MemberHandler::Top::object:
      committable = true;
      return {handler.failure(), handler.failureMessage(), handler.seen()};
    case MemberHandler::Top::other:
      return {DecodeError::notAnObject,
              "json: cannot decode a JSON " + std::string(handler.topKind()) + " into a record"};
    case MemberHandler::Top::nothing:
      break;
  }
  return {DecodeError::syntax, "json: no value"};
}

}  // namespace detail

}  // namespace tally::json
