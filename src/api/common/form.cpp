/*
 * Turns a failed JSON decoding into a refusal the page can show, and checks a short free text. The
 * refused field's name is cut out of the decoder's message, so this code relies on that name
 * standing in the first pair of quotes.
 */
#include "api/common/form.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace tally::api {

namespace {

// The decoder names the field of a mismatch or an overlong text in quotes.
std::string quotedField(const std::string& message) {
  const std::size_t open = message.find('"');
  if (open == std::string::npos) return {};
  const std::size_t close = message.find('"', open + 1);
  if (close == std::string::npos) return {};
  // For `bad "points" here`, open is 4 and close is 11, so this takes 6 characters from 5: points.
  return message.substr(open + 1, close - open - 1);
}

}  // namespace

Refusal refusalOfDecoding(const json::DecodeResult& result) {
  // Without a quoted name the field stays empty, and answerRefusal then sends a bare 400.
  const std::string field = quotedField(result.message);
  switch (result.error) {
    case json::DecodeError::typeMismatch:
      return Refusal::ofField(field, "This value has the wrong form.");
    case json::DecodeError::tooLong:
      return Refusal::ofField(field, "This is too long.");
    default:
      return Refusal::ofField("body", "The form did not arrive as a JSON object.");
  }
}

TextCheck checkShortText(std::string_view raw, std::size_t most) {
  const std::string_view trimmed = base::trimWhitespace(raw);
  if (trimmed.empty()) return {{}, "Write a few words."};
  for (const char ch : trimmed) {
    // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and be refused as below
    // 0x20.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f)
      return {{}, "This cannot hold line breaks, tabs or other control characters."};
  }
  if (base::countCharacters(trimmed) > most)
    return {{}, "This has at most " + std::to_string(most) + " characters."};
  return {std::string(trimmed), {}};
}

}  // namespace tally::api
