/*
 * Compares the exact text that renderJson gives for records, lists and nested lists, and the
 * escapes that appendJsonString writes, with literal strings. The record types below list their
 * members in fields(), as pairs of a key and a member pointer, and the keys come out in the order
 * of that tuple. The comparisons cover whole strings, so a change in indentation, key order or a
 * single escape fails a test. Nothing is shared between the tests; each builds its own values.
 */
#include "json/render.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::json {
namespace {

// The tests fill this as an aggregate, so the order of the members matters: Job{3, "", 5} is tid
// 3, an empty name and 5 points.
struct Job {
  std::int64_t tid = 0;
  std::string name;
  std::int64_t points = 0;
  static constexpr auto fields() {
    return std::tuple{record::field("tid", &Job::tid), record::field("name", &Job::name),
                      record::field("points", &Job::points)};
  }
};

struct JobList {
  std::vector<Job> tasks;
  static constexpr auto fields() { return std::tuple{record::field("tasks", &JobList::tasks)}; }
};

// An empty tuple makes a record without keys, the one case in which an object is written without
// line breaks.
struct Nothing {
  static constexpr auto fields() { return std::tuple{}; }
};

struct Note {
  std::string text;
  static constexpr auto fields() { return std::tuple{record::field("text", &Note::text)}; }
};

// A list of wrappers, for a third level of nesting.
struct Shelf {
  std::int64_t number = 0;
  std::vector<JobList> lists;
  static constexpr auto fields() {
    return std::tuple{record::field("number", &Shelf::number), record::field("lists", &Shelf::lists)};
  }
};

TEST(RenderJson, WrapperExampleByteForByte) {
  // The outer braces are the JobList, the next pair its vector, which so holds one Job.
  const JobList list{{Job{3, "", 5}}};
  EXPECT_EQ(renderJson(list),
            "{\n"
            "    \"tasks\": [\n"
            "        {\n"
            "            \"tid\": 3,\n"
            "            \"name\": \"\",\n"
            "            \"points\": 5\n"
            "        }\n"
            "    ]\n"
            "}");
}

// An empty vector is written as null and not as [], both as a member of a record and as the
// outermost value.
TEST(RenderJson, ListWithoutElementsIsNull) {
  EXPECT_EQ(renderJson(JobList{}), "{\n    \"tasks\": null\n}");
  EXPECT_EQ(renderJson(std::vector<Job>{}), "null");
}

TEST(RenderJson, BareListOfRecords) {
  // The two extremes of int64_t must come out digit for digit; a detour through double would round
  // 9223372036854775807.
  const std::vector<Job> jobs = {{1, "a", 2}, {INT64_MIN, "b", INT64_MAX}};
  EXPECT_EQ(renderJson(jobs),
            "[\n"
            "    {\n"
            "        \"tid\": 1,\n"
            "        \"name\": \"a\",\n"
            "        \"points\": 2\n"
            "    },\n"
            "    {\n"
            "        \"tid\": -9223372036854775808,\n"
            "        \"name\": \"b\",\n"
            "        \"points\": 9223372036854775807\n"
            "    }\n"
            "]");
}

TEST(RenderJson, EmptyObjectStaysOnOneLine) {
  EXPECT_EQ(renderJson(Nothing{}), "{}");
  EXPECT_EQ(renderJson(std::vector<Nothing>(2)), "[\n    {},\n    {}\n]");
}

TEST(RenderJson, IndentsEachLevelByFourSpaces) {
  // The first list is empty and the second is not, so null and a filled list stand side by side at
  // the same depth. The keys of the innermost record are five levels down, hence 20 spaces before
  // "tid".
  const Shelf shelf{-1, {JobList{}, JobList{{Job{0, "x", 0}}}}};
  EXPECT_EQ(renderJson(shelf),
            "{\n"
            "    \"number\": -1,\n"
            "    \"lists\": [\n"
            "        {\n"
            "            \"tasks\": null\n"
            "        },\n"
            "        {\n"
            "            \"tasks\": [\n"
            "                {\n"
            "                    \"tid\": 0,\n"
            "                    \"name\": \"x\",\n"
            "                    \"points\": 0\n"
            "                }\n"
            "            ]\n"
            "        }\n"
            "    ]\n"
            "}");
}

// Members of a record get the same escapes as a direct call of appendJsonString, including those
// for <, > and &.
TEST(RenderJson, TextInsideARecordIsEscaped) {
  EXPECT_EQ(renderJson(Note{"<b>&\"x\""}), "{\n    \"text\": \"\\u003cb\\u003e\\u0026\\\"x\\\"\"\n}");
}

TEST(AppendJsonString, Escapes) {
  // The text is a std::string and not a char pointer because one case holds a NUL:
  // std::string("a\0b", 3) keeps all three bytes, where a pointer would end after the "a".
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // between the quotes
  };
  // Some literals are split before a "b" because a hex escape takes in every hex digit that
  // follows, and "b" is one. The bad UTF-8 cases fix how many replacements are written: E2 82 is a
  // proper start of a longer sequence and gives one, while ED may not be followed by A0, so each
  // of those three bytes gives its own.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"plain ASCII", "Hello, world /~", "Hello, world /~"},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"backspace and form feed have no short form", "\b\f", "\\u0008\\u000c"},
      {"other controls in lower-case hex", "\x01\x1b\x1f", "\\u0001\\u001b\\u001f"},
      {"DEL is kept", "\x7f", "\x7f"},
      {"less-than", "<", "\\u003c"},
      {"greater-than", ">", "\\u003e"},
      {"ampersand", "&", "\\u0026"},
      {"markup", "<a href=\"x\">&amp;</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"line separator",
       "a\xE2\x80\xA8"
       "b",
       "a\\u2028b"},
      {"paragraph separator",
       "a\xE2\x80\xA9"
       "b",
       "a\\u2029b"},
      {"neighbours of the separators are kept", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"multi-byte characters as themselves", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray byte",
       "a\xFF"
       "b",
       "a\\ufffdb"},
      {"truncated sequence is one replacement",
       "a\xE2\x82"
       "b",
       "a\\ufffdb"},
      {"truncated sequence at the end", "a\xF0\x9F\x98", "a\\ufffd"},
      {"encoded surrogate is three replacements", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"overlong form is two replacements", "\xC0\xBC", "\\ufffd\\ufffd"},
      {"escapes next to each other", "\n\n<<", "\\n\\n\\u003c\\u003c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with "x" shows that the function appends to what is there, and that it writes both
    // quotes itself.
    std::string out = "x";
    appendJsonString(out, c.text);
    EXPECT_EQ(out, "x\"" + c.expected + "\"");
  }
}

}  // namespace
}  // namespace tally::json
