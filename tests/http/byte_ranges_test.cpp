/*
 * Checks how a Range header is read against a file size and how the answer to it is written.
 * Tables and generated lists pin the four outcomes of parsing, including the limit on the number
 * of ranges. The ranges that come out hold a first byte and a length, the same form that the
 * Content-Range text and the multipart plan take in. A plan is made first and then filled through
 * a read callback, so its announced length can be compared with the finished body.
 */
#include "http/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace tally::http {
namespace {

// Builds a list of one-byte ranges: count 3 and step 2 give "bytes=0-0,2-2,4-4". A step of 2
// leaves a gap between neighbours so that none overlap, while a step of 0 repeats "0-0".
std::string rangeList(std::size_t count, std::size_t step) {
  std::string list = "bytes=";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ',';
    list += std::to_string(i * step) + "-" + std::to_string(i * step);
  }
  return list;
}

struct ParseCase {
  std::string name;
  std::string header;
  std::uint64_t size;
  RangeStatus status;
  // Each entry is first byte and length, not first and last: "90-200" of 100 bytes becomes {90,
  // 10}. The list is empty for every status but partial.
  std::vector<ByteRange> ranges;
};

TEST(ByteRangesTest, ParsesAgainstTheFileSize) {
  // The rows are grouped by outcome. Syntax is judged before reach, so "200-100" is invalid
  // although both numbers lie past the end, while a well-formed range past the end is merely
  // dropped as long as another one remains. Ranges that share a byte give whole: "0-0,-100" does
  // so because the suffix covers bytes 0 to 99.
  const ParseCase cases[] = {
      {"first bytes", "bytes=0-9", 100, RangeStatus::partial, {{0, 10}}},
      {"single byte", "bytes=5-5", 100, RangeStatus::partial, {{5, 1}}},
      {"end cut to the file", "bytes=90-200", 100, RangeStatus::partial, {{90, 10}}},
      {"open end", "bytes=95-", 100, RangeStatus::partial, {{95, 5}}},
      {"suffix", "bytes=-5", 100, RangeStatus::partial, {{95, 5}}},
      {"suffix longer than the file", "bytes=-500", 100, RangeStatus::partial, {{0, 100}}},
      {"whole file", "bytes=0-99", 100, RangeStatus::partial, {{0, 100}}},
      {"several, with spaces and tabs",
       "bytes=0-0, 5-9 ,\t-1",
       100,
       RangeStatus::partial,
       {{0, 1}, {5, 5}, {99, 1}}},
      {"order kept", "bytes=50-59,0-9", 100, RangeStatus::partial, {{50, 10}, {0, 10}}},
      {"empty elements", "bytes=0-1,, ,5-6,", 100, RangeStatus::partial, {{0, 2}, {5, 2}}},
      {"unit letter case", "Bytes=0-1", 100, RangeStatus::partial, {{0, 2}}},
      {"unsatisfiable one left out", "bytes=200-300,0-1", 100, RangeStatus::partial, {{0, 2}}},
      {"huge end", "bytes=0-99999999999999999999999", 100, RangeStatus::partial, {{0, 100}}},
      {"huge suffix", "bytes=-99999999999999999999999", 100, RangeStatus::partial, {{0, 100}}},
      {"pieces that add up to the file", "bytes=0-49,50-99", 100, RangeStatus::partial, {{0, 50}, {50, 50}}},

      {"starts at the end", "bytes=100-", 100, RangeStatus::unsatisfiable, {}},
      {"all beyond the end", "bytes=100-200,300-", 100, RangeStatus::unsatisfiable, {}},
      {"empty suffix", "bytes=-0", 100, RangeStatus::unsatisfiable, {}},
      {"huge start", "bytes=99999999999999999999999-", 100, RangeStatus::unsatisfiable, {}},
      {"empty file", "bytes=0-", 0, RangeStatus::unsatisfiable, {}},
      {"suffix of an empty file", "bytes=-1", 0, RangeStatus::unsatisfiable, {}},

      {"no list", "bytes=", 100, RangeStatus::invalid, {}},
      {"only commas", "bytes=, ,", 100, RangeStatus::invalid, {}},
      {"no dash", "bytes=1", 100, RangeStatus::invalid, {}},
      {"dash alone", "bytes=-", 100, RangeStatus::invalid, {}},
      {"letters", "bytes=a-b", 100, RangeStatus::invalid, {}},
      {"hex", "bytes=0x1-2", 100, RangeStatus::invalid, {}},
      {"end before start", "bytes=5-1", 100, RangeStatus::invalid, {}},
      {"negative suffix", "bytes=--1", 100, RangeStatus::invalid, {}},
      {"two dashes", "bytes=1-2-3", 100, RangeStatus::invalid, {}},
      {"spaces around the dash", "bytes=1 - 2", 100, RangeStatus::invalid, {}},
      {"sign", "bytes=+1-2", 100, RangeStatus::invalid, {}},
      {"one bad among good", "bytes=0-1,x,5-6", 100, RangeStatus::invalid, {}},
      {"bad even beyond the end", "bytes=200-100", 100, RangeStatus::invalid, {}},

      {"other unit", "items=0-1", 100, RangeStatus::whole, {}},
      {"no unit", "0-1", 100, RangeStatus::whole, {}},
      {"unit with space", "bytes =0-1", 100, RangeStatus::whole, {}},
      {"overlapping", "bytes=0-60,40-99", 100, RangeStatus::whole, {}},
      {"the same range twice", "bytes=0-,0-", 100, RangeStatus::whole, {}},
      {"suffix over a start", "bytes=0-0,-100", 100, RangeStatus::whole, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.header);
    const RangeRequest parsed = parseRangeHeader(c.header, c.size);
    EXPECT_EQ(parsed.status, c.status);
    // Compares order as well as content, so sorting or merging the ranges would fail rows such as
    // "50-59,0-9".
    EXPECT_EQ(parsed.ranges, c.ranges);
  }
}

TEST(ByteRangesTest, HundredRangesAreServedButNotMore) {
  const RangeRequest hundred = parseRangeHeader(rangeList(100, 2), 1000);
  EXPECT_EQ(hundred.status, RangeStatus::partial);
  EXPECT_EQ(hundred.ranges.size(), 100u);

  // The last range, 200-200, still lies within 1000 bytes and none overlap, so the count alone
  // turns this into whole.
  EXPECT_EQ(parseRangeHeader(rangeList(101, 2), 1000).status, RangeStatus::whole);
  // A header as long as a request head may be: the count, not the size,
  // decides, and nothing is kept for the ranges past the limit.
  const RangeRequest flood = parseRangeHeader(rangeList(10000, 0), 1000);
  // The header is 40005 bytes long: 6 for the unit, 30000 for the ranges and 9999 commas.
  EXPECT_EQ(flood.status, RangeStatus::whole);
  EXPECT_TRUE(flood.ranges.empty());
}

TEST(ByteRangesTest, ContentRangeValues) {
  // The last byte is first + length - 1, here 0 + 10 - 1 = 9.
  EXPECT_EQ(contentRange({0, 10}, 100), "bytes 0-9/100");
  EXPECT_EQ(contentRange({99, 1}, 100), "bytes 99-99/100");
  EXPECT_EQ(unsatisfiedRange(100), "bytes */100");
}

class MultipartTest : public ::testing::Test {
 protected:
  // Ten bytes, so valid positions are 0 to 9 and the total in each Content-Range is 10.
  const std::string file = "abcdefghij";

  bool readFromFile(const ByteRange& range, std::string& out) const {
    // Appends rather than assigns, so whatever the output already holds stays in front of the
    // range's bytes.
    out.append(file, range.first, range.length);
    return true;
  }
};

TEST_F(MultipartTest, BodyIsFramedExactlyAndMatchesItsLength) {
  const Multipart plan = planMultipart({{0, 3}, {8, 2}}, file.size(), "text/plain", "XYZ");
  std::string body;
  // Stops the test on failure, since comparing a half-built body would only add noise.
  ASSERT_TRUE(appendMultipart(body, plan,
                              [&](const ByteRange& r, std::string& out) { return readFromFile(r, out); }));

  EXPECT_EQ(body,
            "--XYZ\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Range: bytes 0-2/10\r\n"
            "\r\n"
            "abc\r\n"
            "--XYZ\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Range: bytes 8-9/10\r\n"
            "\r\n"
            "ij\r\n"
            "--XYZ--\r\n");
  // The length is fixed in the plan before any range is read. Here it is 69 bytes for the first
  // part, 68 for the second and 9 for the closing line, 146 in all; a change to the framing must
  // change both sides.
  EXPECT_EQ(plan.length, body.size());
  EXPECT_EQ(plan.contentType(), "multipart/byteranges; boundary=XYZ");
}

TEST_F(MultipartTest, AReadFailureStopsTheAssembly) {
  const Multipart plan = planMultipart({{0, 1}, {2, 1}, {4, 1}}, file.size(), "text/plain", "B");
  int reads = 0;
  std::string body;
  // The first call reads normally; the second makes the counter 2, so the condition fails and
  // nothing is read for that range.
  EXPECT_FALSE(appendMultipart(
      body, plan, [&](const ByteRange& r, std::string& out) { return ++reads < 2 && readFromFile(r, out); }));
  // Three ranges were planned, so a count of 2 shows that the third was not requested after the
  // failure.
  EXPECT_EQ(reads, 2);
}

TEST(MultipartBoundaryTest, IsFreshAndMadeOfLettersAndDigits) {
  const std::string a = makeBoundary();
  const std::string b = makeBoundary();
  EXPECT_NE(a, b);
  EXPECT_GE(a.size(), 16u);
  // The cast matters because isalnum is undefined for negative values, which a plain char may
  // hold.
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << a;
}

}  // namespace
}  // namespace tally::http
