#include "json/decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace tally::json {
namespace {

using namespace std::string_literals;

struct Entry {
  std::int64_t tid = 0;
  std::string name;
  std::int64_t points = 0;
  std::string kind;

  static constexpr auto fields() {
    return std::tuple{record::field("tid", &Entry::tid), record::field("name", &Entry::name),
                      record::field("points", &Entry::points), record::field("kind", &Entry::kind)};
  }
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{tid " << e.tid << ", name \"" << e.name << "\", points " << e.points << ", kind \"" << e.kind
      << "\"}";
}

const char* errorName(DecodeError error) {
  // There is no default label, so a compiler can warn when a new enumerator has no case.
  switch (error) {
    case DecodeError::none:
      return "none";
    case DecodeError::syntax:
      return "syntax";
    case DecodeError::notAnObject:
      return "notAnObject";
    case DecodeError::typeMismatch:
      return "typeMismatch";
    case DecodeError::tooLong:
      return "tooLong";
  }
  return "?";
}

struct DecodeCase {
  const char* name;
  std::string body;
  DecodeError error;
  Entry expected;  // what a fresh record holds afterwards
};

// nested("[", "1", "]", 3) gives "[[[1]]]": the openers, the inner text once, then as many
// closers.
std::string nested(const std::string& open, const std::string& inner, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

constexpr DecodeError kOk = DecodeError::none;
constexpr DecodeError kSyntax = DecodeError::syntax;
constexpr DecodeError kNotObject = DecodeError::notAnObject;
constexpr DecodeError kMismatch = DecodeError::typeMismatch;
constexpr DecodeError kTooLong = DecodeError::tooLong;

// Key matching ignores ASCII case and also folds the long s to s and the Kelvin sign to k; an
// accented a doesn't match a. An integer is judged by its spelling: 5.0 and 1e2 are mismatches
// although their values are whole, and 9223372036854775808 is one past the largest value. Null
// counts as no value, so it neither sets nor clears a field.
std::vector<DecodeCase> decodeCases() {
  // Some literals are cut in two because a hex escape takes in all the hex digits that follow:
  // \xFF directly before b would be read as one escape. Ill-formed UTF-8 in a text is replaced,
  // not refused. Decoding ends with the first complete value, so "null}}" succeeds. The last row
  // puts kMaxJsonDepth arrays inside the outer object, which makes kMaxJsonDepth + 1 levels.
  return {
      // Names
      {"all fields by exact key", R"({"tid":1,"name":"a","points":2,"kind":"b"})", kOk, {1, "a", 2, "b"}},
      {"members in any order", R"({"kind":"b","points":2,"name":"a","tid":1})", kOk, {1, "a", 2, "b"}},
      {"upper-case NAME and Points", R"({"NAME":"a","Points":5})", kOk, {0, "a", 5, ""}},
      {"mixed case pOiNtS", R"({"pOiNtS":5})", kOk, {0, "", 5, ""}},
      {"long s in a key", "{\"point\xC5\xBF\":5}", kOk, {0, "", 5, ""}},
      {"escaped long s in a key", R"({"point\u017f":5})", kOk, {0, "", 5, ""}},
      {"Kelvin sign in a key", "{\"\xE2\x84\xAAind\":\"x\"}", kOk, {0, "", 0, "x"}},
      {"escaped Kelvin sign in a key", R"({"\u212Aind":"x"})", kOk, {0, "", 0, "x"}},
      {"other accented letters do not fold", "{\"n\xC3\xA0me\":\"x\"}", kOk, {}},
      {"key with an escape", R"({"na\u006de":"x"})", kOk, {0, "x", 0, ""}},
      {"longer and shorter names are skipped", R"({"names":"x","nam":"y","point":1,"pointss":2})", kOk, {}},
      {"unknown members of every kind are skipped",
       R"({"a":null,"b":true,"c":1.5,"d":"x","e":[1,{"name":"in"}],"f":{"name":"in","g":[[]]},"name":"out"})",
       kOk,
       {0, "out", 0, ""}},
      {"empty object", "{}", kOk, {}},
      {"white space around the tokens", " \t\r\n{ \"name\" : \"a\" , \"points\" : 3 }", kOk, {0, "a", 3, ""}},

      // Duplicates and null
      {"later duplicate wins", R"({"name":"a","name":"b"})", kOk, {0, "b", 0, ""}},
      {"later case variant wins", R"({"name":"a","NAME":"b"})", kOk, {0, "b", 0, ""}},
      {"later exact name wins", R"({"NAME":"b","name":"a"})", kOk, {0, "a", 0, ""}},
      {"null body", "null", kOk, {}},
      {"null body with white space", " null\n", kOk, {}},
      {"null member values", R"({"name":null,"points":null})", kOk, {}},
      {"null after a value keeps it",
       R"({"name":"a","name":null,"points":4,"points":null})",
       kOk,
       {0, "a", 4, ""}},

      // Integers
      {"INT64 max", R"({"points":9223372036854775807})", kOk, {0, "", INT64_MAX, ""}},
      {"INT64 min", R"({"points":-9223372036854775808})", kOk, {0, "", INT64_MIN, ""}},
      {"negative integer", R"({"points":-12})", kOk, {0, "", -12, ""}},
      {"minus zero arrives as the integer 0", R"({"points":-0})", kOk, {}},
      {"just above INT64 max", R"({"name":"x","points":9223372036854775808})", kMismatch, {0, "x", 0, ""}},
      {"just below INT64 min", R"({"name":"x","points":-9223372036854775809})", kMismatch, {0, "x", 0, ""}},
      {"far beyond 64 bits", R"({"points":123456789012345678901234567890})", kMismatch, {}},
      {"fraction 5.0", R"({"name":"x","points":5.0})", kMismatch, {0, "x", 0, ""}},
      {"exponent 1e2", R"({"name":"x","points":1e2})", kMismatch, {0, "x", 0, ""}},
      {"minus zero with fraction", R"({"points":-0.0})", kMismatch, {}},
      {"integer as a string", R"({"name":"x","points":"5"})", kMismatch, {0, "x", 0, ""}},
      {"integer as a boolean", R"({"points":true})", kMismatch, {}},
      {"integer as an object", R"({"points":{"points":5}})", kMismatch, {}},
      {"integer as an array", R"({"points":[5]})", kMismatch, {}},

      // Texts
      {"text as a number", R"({"name":5,"points":1})", kMismatch, {0, "", 1, ""}},
      {"text as a boolean", R"({"name":false})", kMismatch, {}},
      {"text as an array", R"({"name":["x"]})", kMismatch, {}},
      {"text as an object", R"({"name":{"name":"x"}})", kMismatch, {}},
      {"empty text", R"({"name":""})", kOk, {}},
      {"escapes decoded",
       R"({"name":"q\"b\\s\/n\nt\tu\u0041\u00e9\u0000z"})",
       kOk,
       {0, "q\"b\\s/n\nt\tuA\xC3\xA9\0z"s, 0, ""}},
      {"valid UTF-8 kept",
       "{\"name\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
       kOk,
       {0, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 0, ""}},
      {"stray byte",
       "{\"name\":\"a\xFF"
       "b\"}",
       kOk,
       {0,
        "a\xEF\xBF\xBD"
        "b",
        0, ""}},
      {"truncated sequence is one replacement",
       "{\"name\":\"a\xE2\x82"
       "b\"}",
       kOk,
       {0,
        "a\xEF\xBF\xBD"
        "b",
        0, ""}},
      {"truncated sequence at the end", "{\"name\":\"\xF0\x9F\x98\"}", kOk, {0, "\xEF\xBF\xBD", 0, ""}},
      {"overlong form is two replacements",
       "{\"name\":\"\xC0\xAF\"}",
       kOk,
       {0, "\xEF\xBF\xBD\xEF\xBF\xBD", 0, ""}},
      {"encoded surrogate is three replacements",
       "{\"name\":\"\xED\xA0\x80\"}",
       kOk,
       {0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0, ""}},
      {"escaped surrogate pair", R"({"name":"\ud83d\ude00"})", kOk, {0, "\xF0\x9F\x98\x80", 0, ""}},
      {"lone high surrogate",
       R"({"name":"a\ud800b"})",
       kOk,
       {0,
        "a\xEF\xBF\xBD"
        "b",
        0, ""}},
      {"lone high surrogate at the end", R"({"name":"\ud800"})", kOk, {0, "\xEF\xBF\xBD", 0, ""}},
      {"lone low surrogate", R"({"name":"\udc00"})", kOk, {0, "\xEF\xBF\xBD", 0, ""}},
      {"high surrogate before another escape",
       R"({"name":"\ud800\u0041"})",
       kOk,
       {0,
        "\xEF\xBF\xBD"
        "A",
        0, ""}},
      {"high surrogate before a pair",
       R"({"name":"\uD800\uD83D\uDE00"})",
       kOk,
       {0, "\xEF\xBF\xBD\xF0\x9F\x98\x80", 0, ""}},
      {"escaped backslash is no surrogate", R"({"name":"\\ud800"})", kOk, {0, "\\ud800", 0, ""}},
      {"lone surrogate in a skipped member", R"({"other":"\udc00","name":"a"})", kOk, {0, "a", 0, ""}},
      {"lone surrogate with a later syntax error", R"({"name":"\ud800",)", kSyntax, {}},
      {"long escaped text arrives whole",
       "{\"name\":\"" + repeated("\\u00e9", 5000) + "\"}",
       kOk,
       {0, repeated("\xC3\xA9", 5000), 0, ""}},
      {"invalid UTF-8 in a key is no match", "{\"na\xFFme\":\"x\",\"points\":1}", kOk, {0, "", 1, ""}},
      {"lone surrogate in a key is no match", R"({"\ud800name":"x"})", kOk, {}},

      // Mismatches go on decoding
      {"members after a mismatch still decode",
       R"({"points":"5","name":"after","tid":2})",
       kMismatch,
       {2, "after", 0, ""}},
      {"a later member sets the mismatched field", R"({"points":"5","points":6})", kMismatch, {0, "", 6, ""}},

      // What follows the first value
      {"trailing text after an object", R"({"name":"a"} trailing)", kOk, {0, "a", 0, ""}},
      {"a second object after the first", R"({"name":"a"}{"name":"b"})", kOk, {0, "a", 0, ""}},
      {"trailing garbage after an object", "{\"name\":\"a\"}]]\xFF{", kOk, {0, "a", 0, ""}},
      {"trailing garbage after null", "null}}", kOk, {}},
      {"trailing letters after null", "nullx", kOk, {}},

      // Not an object
      {"empty body", "", kSyntax, {}},
      {"white space body", " \r\n\t ", kSyntax, {}},
      {"array", R"([{"name":"a"}])", kNotObject, {}},
      {"empty array", "[]", kNotObject, {}},
      {"string", R"("name")", kNotObject, {}},
      {"number", "5", kNotObject, {}},
      {"true", "true", kNotObject, {}},
      {"false", "false", kNotObject, {}},

      // Syntax errors: nothing is set, even the members before the error
      {"unfinished object", R"({"name":"a",)", kSyntax, {}},
      {"missing value", R"({"name":"a","points":})", kSyntax, {}},
      {"missing comma", R"({"name":"a" "points":1})", kSyntax, {}},
      {"trailing comma", R"({"name":"a",})", kSyntax, {}},
      {"single quotes", R"({'name':'a'})", kSyntax, {}},
      {"comment", R"({"name":"a"/* c */})", kSyntax, {}},
      {"unfinished array is a syntax error", "[1,2", kSyntax, {}},
      {"misspelt literal", "nul", kSyntax, {}},
      {"control character in a string", "{\"name\":\"a\nb\"}", kSyntax, {}},
      {"bad escape", R"({"name":"a","kind":"\x"})", kSyntax, {}},
      {"leading zero", R"({"name":"a","points":05})", kSyntax, {}},
      {"error after a mismatch", R"({"name":"a","points":"5",)", kSyntax, {}},

      // Nesting
      {"deep array in a skipped member",
       "{\"name\":\"a\",\"x\":" + nested("[", "1", "]", 5000) + ",\"points\":2}",
       kOk,
       {0, "a", 2, ""}},
      {"deep objects in a skipped member",
       "{\"name\":\"a\",\"x\":" + nested("{\"name\":", "1", "}", 3000) + ",\"points\":2}",
       kOk,
       {0, "a", 2, ""}},
      {"deep object in a known member",
       "{\"name\":\"a\",\"points\":" + nested("{\"p\":", "1", "}", 3000) + "}",
       kMismatch,
       {0, "a", 0, ""}},
      {"nesting beyond the limit",
       "{\"name\":\"a\",\"x\":" + nested("[", "", "]", kMaxJsonDepth) + "}",
       kSyntax,
       {}},
  };
}

TEST(DecodeJson, Table) {
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    // A new record for each row, so that a value set by an earlier body can't pass for a result of
    // this one.
    Entry entry;
    const DecodeResult result = decodeJson(c.body, entry);
    // Compared by name, so that a failure prints a readable word.
    EXPECT_STREQ(errorName(result.error), errorName(c.error));
    EXPECT_EQ(entry, c.expected);
    // Holds that there is a message exactly when the decode failed.
    EXPECT_EQ(result.ok(), result.message.empty()) << result.message;
  }
}

// A record that already holds values shows which fields a decode touched.
class DecodeIntoFilled : public ::testing::Test {
 protected:
  // Declared before entry_, which copies it, as members are initialized in order of declaration.
  // The values differ from Entry's initial ones, so a field reset to 0 or "" would show.
  const Entry filled_{7, "seven", 7, "seven"};
  Entry entry_ = filled_;
};

TEST_F(DecodeIntoFilled, FailuresWithoutAnObjectChangeNothing) {
  // The bodies fail in two ways, by not being an object and by broken syntax. In the unfinished
  // object the "name" member is already complete, yet it must not reach the record.
  for (const char* body :
       {"", "   ", "[1]", "\"x\"", "1", "true", "{\"name\":\"a\",", "{\"name\":\"a\" x}", "nul"}) {
    SCOPED_TRACE(body);
    // Restored each time, so that one body that changes the record doesn't make the following ones
    // fail.
    entry_ = filled_;
    EXPECT_FALSE(decodeJson(body, entry_).ok());
    EXPECT_EQ(entry_, filled_);
  }
}

TEST_F(DecodeIntoFilled, NullBodyChangesNothing) {
  // A null body is a success that sets nothing, unlike an empty body, which is a syntax error.
  EXPECT_TRUE(decodeJson("null", entry_).ok());
  EXPECT_EQ(entry_, filled_);
}

TEST_F(DecodeIntoFilled, MismatchAndNullKeepTheFieldsValue) {
  // "5" is no integer, so Points stays 7; null leaves Name alone; 1.5 is no text, so Kind stays
  // "seven"; and tid is still stored as 3 after both mismatches.
  const DecodeResult result = decodeJson(R"({"points":"5","name":null,"kind":1.5,"tid":3})", entry_);
  EXPECT_EQ(result.error, DecodeError::typeMismatch);
  EXPECT_EQ(entry_, (Entry{3, "seven", 7, "seven"}));
}

TEST_F(DecodeIntoFilled, TextReplacesTheOldText) {
  EXPECT_TRUE(decodeJson(R"({"name":"a"})", entry_).ok());
  EXPECT_EQ(entry_.name, "a");
}

TEST(DecodeJson, MismatchMessageNamesTheFirstField) {
  Entry entry;
  // Both members mismatch. Entry lists name before points, so a message about points shows that
  // the order in the body decides.
  const DecodeResult result = decodeJson(R"({"points":"5","name":7})", entry);
  EXPECT_NE(result.message.find("\"points\""), std::string::npos) << result.message;
  EXPECT_EQ(result.message.find("\"name\""), std::string::npos) << result.message;
}

// Two keys that differ only in letter case: an exact match always wins, and
// otherwise the field declared first takes the member.
struct Twins {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  static constexpr auto fields() {
    return std::tuple{record::field("value", &Twins::lower), record::field("Value", &Twins::upper)};
  }
};

TEST(DecodeJson, ExactKeyBeatsCaseVariant) {
  struct Case {
    const char* body;
    std::int64_t lower;
    std::int64_t upper;
  };
  for (const Case& c : {Case{R"({"Value":1})", 0, 1}, Case{R"({"value":1})", 1, 0},
                        Case{R"({"VALUE":1})", 1, 0}, Case{R"({"VALUE":1,"Value":2})", 1, 2}}) {
    SCOPED_TRACE(c.body);
    Twins twins;
    EXPECT_TRUE(decodeJson(c.body, twins).ok());
    EXPECT_EQ(twins.lower, c.lower);
    EXPECT_EQ(twins.upper, c.upper);
  }
}

// Texts with limits: "name" of at most 3 characters, "code" of at most 4 bytes.
struct Limited {
  std::string name;
  std::string code;
  std::int64_t n = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("name", &Limited::name, record::maxCharacters(3)),
                      record::field("code", &Limited::code, record::maxBytes(4)),
                      record::field("n", &Limited::n)};
  }
  bool operator==(const Limited&) const = default;
};

void PrintTo(const Limited& l, std::ostream* os) {
  *os << "{name \"" << l.name << "\", code \"" << l.code << "\", n " << l.n << "}";
}

TEST(DecodeJson, TextLimits) {
  struct Case {
    const char* name;
    std::string body;
    DecodeError error;
    Limited expected;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Counts as one character but as four bytes, which tells the two kinds of limit apart.
  const std::string smile = "\xF0\x9F\x98\x80";
  // An overlong text is cut, stored and reported. The cut falls between characters: a, é and €
  // take 1, 2 and 3 bytes, so a limit of 4 keeps the first two, 3 bytes in all. Limits apply after
  // decoding and replacement: "ab\xFF" would need 2 + 3 = 5 bytes and keeps "ab". The first
  // failure in the body decides the error, except that a syntax error takes precedence and nothing
  // is stored.
  const std::vector<Case> cases = {
      // Characters
      {"at the limit", R"({"name":"abc"})", kOk, {"abc", "", 0}},
      {"multi-byte characters count once",
       "{\"name\":\"\xC3\xA9\xE2\x82\xAC" + smile + "\"}",
       kOk,
       {"\xC3\xA9\xE2\x82\xAC" + smile, "", 0}},
      {"one character over", R"({"name":"abcd"})", kTooLong, {"abc", "", 0}},
      {"four-byte characters are cut whole",
       "{\"name\":\"" + repeated(smile, 4) + "\"}",
       kTooLong,
       {repeated(smile, 3), "", 0}},
      {"a replaced byte is one character",
       "{\"name\":\"a\xFF"
       "b\"}",
       kOk,
       {"a" + r + "b", "", 0}},
      {"replacements beyond the limit", "{\"name\":\"\xFF\xFF\xFF\xFF\"}", kTooLong, {r + r + r, "", 0}},
      {"escapes count as what they stand for",
       R"({"name":"\u00e9\u00e9\u00e9"})",
       kOk,
       {"\xC3\xA9\xC3\xA9\xC3\xA9", "", 0}},
      {"a lone surrogate escape is one character", R"({"name":"ab\ud800c"})", kTooLong, {"ab" + r, "", 0}},
      {"a megabyte of text keeps 3 characters",
       "{\"name\":\"" + std::string(1 << 20, 'x') + "\"}",
       kTooLong,
       {"xxx", "", 0}},
      {"a long text arriving in pieces",
       "{\"name\":\"" + repeated("\\u00e9", 5000) + "\"}",
       kTooLong,
       {"\xC3\xA9\xC3\xA9\xC3\xA9", "", 0}},
      {"a case variant of the key has the same limit", R"({"NAME":"abcd"})", kTooLong, {"abc", "", 0}},

      // Bytes
      {"at the byte limit", R"({"code":"abcd"})", kOk, {"", "abcd", 0}},
      {"one byte over", R"({"code":"abcde"})", kTooLong, {"", "abcd", 0}},
      {"a character is not split at the limit",
       "{\"code\":\"a\xC3\xA9\xE2\x82\xAC\"}",
       kTooLong,
       {"", "a\xC3\xA9", 0}},
      {"a replacement takes three bytes", "{\"code\":\"ab\xFF\"}", kTooLong, {"", "ab", 0}},
      {"a four-byte character just fits", "{\"code\":\"" + smile + "\"}", kOk, {"", smile, 0}},
      {"a four-byte character across the limit goes whole",
       "{\"code\":\"a" + smile + "\"}",
       kTooLong,
       {"", "a", 0}},
      {"a long escaped text in bytes",
       "{\"code\":\"" + repeated("\\u20ac", 3000) + "\"}",
       kTooLong,
       {"", "\xE2\x82\xAC", 0}},

      // With the other members
      {"the other members still decode", R"({"name":"abcd","n":5,"code":"ab"})", kTooLong, {"abc", "ab", 5}},
      {"a later member takes the field, the failure stays",
       R"({"name":"abcd","name":"ok"})",
       kTooLong,
       {"ok", "", 0}},
      {"an earlier mismatch decides", R"({"n":"x","name":"abcd"})", kMismatch, {"abc", "", 0}},
      {"an earlier overlong text decides", R"({"name":"abcd","n":"x"})", kTooLong, {"abc", "", 0}},
      {"a syntax error after an overlong text sets nothing", R"({"name":"abcd",)", kSyntax, {}},
      {"a skipped member of any length",
       "{\"other\":\"" + std::string(10000, 'x') + "\",\"name\":\"a\"}",
       kOk,
       {"a", "", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limited limited;
    const DecodeResult result = decodeJson(c.body, limited);
    EXPECT_STREQ(errorName(result.error), errorName(c.error));
    EXPECT_EQ(limited, c.expected);
    EXPECT_EQ(result.ok(), result.message.empty()) << result.message;
  }
}

TEST(DecodeJson, AnOverlongTextNamesItsFieldAndLimit) {
  Limited limited;
  // Both texts are too long, and the message names the one that comes first in the body. The unit
  // in it follows the kind of limit.
  EXPECT_EQ(decodeJson(R"({"name":"abcd","code":"abcde"})", limited).message,
            "json: the text of \"name\" is longer than 3 characters");
  // The record still holds texts from the first call, which have no effect on this message.
  EXPECT_EQ(decodeJson(R"({"code":"abcde"})", limited).message,
            "json: the text of \"code\" is longer than 4 bytes");
}

// A field counts as given only when a member with its key carries a value:
// a form's required field that is absent or null must be told apart from
// one sent as 0 or "", which the record alone cannot show.
TEST(DecodeJson, SeenMarksTheFieldsGivenAValue) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> given;  // of tid, name, points, kind
  };
  const Case cases[] = {
      {"zero and empty count as given",
       R"({"tid":0,"name":"","points":0,"kind":""})",
       {"tid", "name", "points", "kind"}},
      {"absent fields", R"({"name":"Dishes"})", {"name"}},
      {"null is not a value", R"({"tid":null,"name":null,"points":5})", {"points"}},
      {"a later null keeps the earlier value", R"({"points":5,"points":null})", {"points"}},
      {"an earlier null, then a value", R"({"points":null,"points":5})", {"points"}},
      {"a key in another case", R"({"POINTS":5,"Tid":1})", {"tid", "points"}},
      {"a nested member is not the field", R"({"x":{"points":5},"kind":"a"})", {"kind"}},
      {"an unknown key", R"({"pts":5})", {}},
      {"an empty object", "{}", {}},
      {"a null body", "null", {}},
      {"a body that is no object", "[1,2]", {}},
      {"malformed", R"({"points":5)", {}},
      {"a mismatched member is not given", R"({"points":"5","tid":1})", {"tid"}},
  };
  const char* const keys[] = {"tid", "name", "points", "kind"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry entry;
    const DecodeResult result = decodeJson(c.body, entry);
    std::vector<std::string> given;
    for (const char* key : keys) {
      if (gaveValue<Entry>(result, key)) given.emplace_back(key);
    }
    EXPECT_EQ(given, c.given);
  }
  Entry entry;
  EXPECT_FALSE(gaveValue<Entry>(decodeJson(R"({"points":5})", entry), "Points"))
      << "keys as declared, exactly";
  EXPECT_FALSE(gaveValue<Entry>(decodeJson(R"({"points":5})", entry), "none"));
}

TEST(AppendValidUtf8, ReplacesEachMaximalIllFormedPiece) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A sequence that breaks off after a valid beginning is one piece: E2 82 before z gives one
  // replacement. Where the second byte can't follow the first, as in E0 80 80 or F4 90 80 80, each
  // byte is a piece of its own, which gives 3 and 4 replacements.
  const std::vector<Case> cases = {
      {"ASCII", "abc", "abc"},
      {"all lengths of valid sequences", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"lone continuation bytes", "\x80\xBF", r + r},
      {"C0 and C1 are never leads", "\xC0\x80\xC1\xBF", r + r + r + r},
      {"F5 and above are never leads", "\xF5\x80\xFF", r + r + r},
      {"truncated three-byte sequence", "\xE2\x82z", r + "z"},
      {"truncated four-byte sequence", "\xF0\x9F\x98z", r + "z"},
      {"overlong three-byte form", "\xE0\x80\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"encoded surrogate", "\xED\xBF\xBF", r + r + r},
      {"last code point before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"lead followed by a new lead", "\xE2\xC3\xA9", r + "\xC3\xA9"},
      {"truncated at the very end", "a\xE2\x82", "a" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a character in it to show that the function appends and doesn't overwrite.
    std::string out = "<";
    appendValidUtf8(out, c.bytes);
    EXPECT_EQ(out, "<" + c.expected);
  }
}

}  // namespace
}  // namespace tally::json
