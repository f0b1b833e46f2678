/*
 * Pins two ways of choosing a content type: contentTypeByExtension reads a file name and
 * sniffContentType reads the leading bytes of the data. Each test walks a table and compares exact
 * strings, so the charset parameter is part of the result. An unknown extension yields an empty
 * string, whereas sniffing still names a type for data it can't place: text/plain or
 * application/octet-stream.
 */
#include "http/content_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tally::http {
namespace {

using namespace std::string_literals;

// The text after the last dot of the last path segment decides, in upper or lower case:
// "app.js.map" counts as map and gives JSON, "app.js.bak" counts as bak and gives nothing.
TEST(ContentTypeTest, ByExtension) {
  struct Case {
    std::string name;
    std::string type;
  };
  const Case cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"module.mjs", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"data.json", "application/json"},
      {"app.js.map", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"anim.gif", "image/gif"},
      {"pic.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff", "font/woff"},
      {"font.woff2", "font/woff2"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"module.wasm", "application/wasm"},
      {"APP.JS", "text/javascript; charset=utf-8"},
      {"Page.Html", "text/html; charset=utf-8"},
      {"lib/vendor/app.min.js", "text/javascript; charset=utf-8"},
      {"archive.tar.gz", ""},
      {"README", ""},
      {"dir.js/README", ""},  // the extension is the file's, not a directory's
      {"app.js.bak", ""},
      {"trailing.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contentTypeByExtension(c.name), c.type);
  }
}

TEST(ContentTypeTest, SniffsTheFirstBytes) {
  struct Case {
    std::string name;
    // A std::string because several signatures hold zero bytes: the s suffix keeps all of
    // "abc\0def", where a plain literal would end at "abc" and count as text.
    std::string bytes;
    std::string type;
  };
  // A tag name has to end where "html" ends, so "<htmlish>" stays plain text. The last case puts
  // \x01 at index kSniffLength, one past the bytes examined, so it doesn't turn the text into
  // binary.
  const Case cases[] = {
      {"doctype", "<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
      {"leading space and case", " \r\n\t<HtMl>", "text/html; charset=utf-8"},
      {"paragraph", "<p>hi</p>", "text/html; charset=utf-8"},
      {"comment", "<!-- note -->", "text/html; charset=utf-8"},
      {"tag that only starts alike", "<htmlish>", "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"gif", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"jpeg", "\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"gzip", "\x1f\x8b\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
      {"plain", "console.log('hi');\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "gr\xc3\xbc\xc3\x9f Gott\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03\x04"s, "application/octet-stream"},
      {"binary after text", "abc\0def"s, "application/octet-stream"},
      {"binary beyond the sniffed bytes", std::string(kSniffLength, 'a') + "\x01",
       "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniffContentType(c.bytes), c.type);
  }
}

}  // namespace
}  // namespace tally::http
