// Decodes arbitrary bodies into every record the API reads, and checks what
// the decoder promises: a failure before the end of an object changes
// nothing, texts come out as valid UTF-8 and within their fields' limits
// whatever the outcome, what was decoded renders and reads back as itself,
// and bytes after the first value never matter.

#include "fuzz_support.hpp"

#include "api/account/login.hpp"
#include "api/history/history.hpp"
#include "api/manage/activities.hpp"
#include "json/decode.hpp"
#include "json/render.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace {

using namespace tally;
using json::DecodeError;

// A record whose every field differs from its zero value, so that a field
// the decoder touched by mistake shows.
template <class R>
R seeded() {
  R record;
  record::forEachField(record, [](std::string_view key, auto& member) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::int64_t>) {
      member = -7;
    } else {
      member = "seed:" + std::string(key);
    }
  });
  return record;
}

template <class R>
bool textsAreUtf8(const R& record) {
  bool ok = true;
  record::forEachField(record, [&](std::string_view, const auto& member) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>) {
      ok = ok && fuzz::validUtf8(member);
    }
  });
  return ok;
}

// The length of `text` (valid UTF-8) in the unit of `limit`.
std::size_t lengthIn(std::string_view text, record::TextLimit limit) {
  if (limit.unit == record::TextLimit::Unit::bytes) return text.size();
  std::size_t characters = 0;
  for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return characters;
}

template <class R, class T>
bool withinLimit(const R& record, const record::Field<R, T>& field) {
  if constexpr (std::is_same_v<T, std::string>) {
    return !field.limit.limited() || lengthIn(record.*(field.member), field.limit) <= field.limit.most;
  } else {
    return true;
  }
}

template <class R>
bool textsWithinLimits(const R& record) {
  return std::apply([&](const auto&... fields) { return (withinLimit(record, fields) && ...); }, R::fields());
}

template <class R>
void checkRecord(std::string_view body, std::string_view name) {
  const R before = seeded<R>();
  R record = before;
  const json::DecodeResult result = json::decodeJson(body, record);
  const std::string rendered = json::renderJson(record);

  const bool untouched = rendered == json::renderJson(before);
  if (result.error == DecodeError::syntax || result.error == DecodeError::notAnObject) {
    fuzz::check(untouched, "a body that is not an object changed the record", name);
    fuzz::check(result.seen == 0, "a body that is not an object gave a field a value", name);
  }
  fuzz::check(result.ok() == result.message.empty(), "the message does not match the outcome", name);
  fuzz::check(textsAreUtf8(record), "a decoded text is not valid UTF-8", name);
  fuzz::check(textsWithinLimits(record), "a decoded text is longer than its field's limit", name);

  // What the decoder accepted goes out as JSON and must read back the same.
  R again;
  const json::DecodeResult reread = json::decodeJson(rendered, again);
  fuzz::check(reread.ok(), "a rendered record does not decode", rendered);
  fuzz::check(json::renderJson(again) == rendered, "a rendered record reads back differently", rendered);
  constexpr std::size_t count = record::fieldCount<R>();
  fuzz::check(reread.seen == (count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1),
              "a rendered record leaves a field without a value", rendered);

  // Once a first value is complete, whatever follows it is never read.
  if (result.error != DecodeError::syntax) {
    const std::string followed = std::string(body) + " \x01{\"tid\":";
    R other = before;
    const json::DecodeResult trailing = json::decodeJson(followed, other);
    fuzz::check(trailing.error == result.error, "bytes after the first value changed the outcome", name);
    fuzz::check(trailing.seen == result.seen, "bytes after the first value changed the fields given", name);
    fuzz::check(json::renderJson(other) == rendered, "bytes after the first value changed the record", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkRecord<ledger::Activity>(body, "Activity");
  checkRecord<ledger::Completion>(body, "Completion");
  checkRecord<api::LoginInput>(body, "LoginInput");
  return 0;
}
