/*
 * Checks two guards on how an HTTP message is delimited: framingFault judges the version together
 * with the Transfer-Encoding and Content-Length values, and FoldDetector watches the raw header
 * bytes. The first is a single call that yields a message on refusal and nothing on acceptance.
 * The second keeps state: feed takes the pieces in order of arrival, and folded is asked
 * afterwards.
 */
#include "http/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::http {
namespace {

TEST(Framing, OnlyOneReadingOfTheBodysEndPasses) {
  struct Case {
    const char* name;
    // Major and minor digit together: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
    // One element per header line. A line may itself hold a comma-separated list, so {"gzip",
    // "chunked"} and {"gzip, chunked"} have to be judged alike.
    std::vector<std::string_view> transferEncoding;
    std::vector<std::string_view> contentLength;
    bool refused;
  };
  // Lengths compare as numbers, so "042" and "42" agree while "2, 3" doesn't. A list of transfer
  // codings must come down to a single chunked and nothing else; empty elements beside it are
  // passed over, but a list of nothing except empty ones is refused.
  const Case cases[] = {
      {"no body", 11, {}, {}, false},
      {"a length", 11, {}, {"42"}, false},
      {"the same length twice", 11, {}, {"42", "42"}, false},
      {"the same length in a list", 11, {}, {"42, 42"}, false},
      {"one length with leading zeros", 11, {}, {"042", "42"}, false},
      {"chunked", 11, {"chunked"}, {}, false},
      {"chunked in capitals, with spaces", 11, {" Chunked\t"}, {}, false},
      {"chunked with empty list elements", 11, {", chunked ,"}, {}, false},

      {"lengths that differ", 11, {}, {"2", "3"}, true},
      {"lengths that differ in a list", 11, {}, {"2, 3"}, true},
      {"a length that is no number", 11, {}, {"2a"}, true},
      {"a negative length", 11, {}, {"-2"}, true},
      {"an empty length", 11, {}, {""}, true},
      {"chunked and a length", 11, {"chunked"}, {"2"}, true},
      {"chunked, identity and a length", 11, {"chunked, identity"}, {"2"}, true},
      {"identity", 11, {"identity"}, {}, true},
      {"gzip", 11, {"gzip"}, {}, true},
      {"a name that ends in chunked", 11, {"xchunked"}, {}, true},
      {"chunked in quotation marks", 11, {"\"chunked\""}, {}, true},
      {"chunked with a parameter", 11, {"chunked;x=1"}, {}, true},
      {"an empty value", 11, {""}, {}, true},
      {"only commas", 11, {", ,"}, {}, true},
      {"chunked then another", 11, {"chunked, gzip"}, {}, true},
      {"another then chunked", 11, {"gzip, chunked"}, {}, true},
      {"another then chunked in two lines", 11, {"gzip", "chunked"}, {}, true},
      {"chunked twice", 11, {"chunked, chunked"}, {}, true},
      {"chunked twice in two lines", 11, {"chunked", "chunked"}, {}, true},
      {"chunked in HTTP/1.0", 10, {"chunked"}, {}, true},
      {"a length in HTTP/1.0", 10, {}, {"2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fault = framingFault({c.version, c.transferEncoding, c.contentLength});
    EXPECT_EQ(fault.has_value(), c.refused) << (fault ? *fault : "");
  }
}

TEST(Framing, AFoldedLineIsFoundWhereverThePiecesEnd) {
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    bool folded;
  };
  // The mark of a fold is a space or tab right after a line feed, with or without a carriage
  // return before that. In the split case the first piece ends in \n and the second begins with a
  // space, so the detector has to remember the last byte between calls.
  const Case cases[] = {
      {"no fold", {"GET / HTTP/1.1\r\nHost: a\r\nX-A: b c\r\n\r\n"}, false},
      {"spaces inside values", {"GET / HTTP/1.1\r\nX-A:   b\t c  \r\n\r\n"}, false},
      {"a line begun with a space", {"GET / HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n"}, true},
      {"a line begun with a tab", {"GET / HTTP/1.1\r\nX-A: b\r\n\tc\r\n\r\n"}, true},
      {"a value that is all fold", {"GET / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"}, true},
      {"a fold after a bare line feed", {"GET / HTTP/1.1\nX-A: b\n c\n\n"}, true},
      {"a fold split between pieces", {"GET / HTTP/1.1\r\nX-A: b\r\n", " c\r\n\r\n"}, true},
      {"pieces that end in a line feed without a fold", {"GET / HTTP/1.1\r\n", "X-A: b\r\n", "\r\n"}, false},
      {"a space after a carriage return alone", {"GET / HTTP/1.1\r\nX-A: b\r c\r\n\r\n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh detector for each case, since what it has seen carries over from one feed to the
    // next.
    FoldDetector folds;
    for (std::string_view piece : c.pieces) folds.feed(piece);
    EXPECT_EQ(folds.folded(), c.folded);
  }
}

}  // namespace
}  // namespace tally::http
