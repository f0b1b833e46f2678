/*
 * Checks the handler that serves files from a directory: which paths it opens, and how it answers
 * whole, partial and conditional requests. serve() builds a new handler, chain and context for
 * each request, so requests share nothing but the files on disk. The main fixture creates a
 * temporary tree with files inside the served directory, secrets outside it and links between the
 * two. It also fixes the modification time of two files, so that dates can be compared to the
 * second. Many of the tests are tables of requests with the status, headers and body they expect.
 */
#include "web/files/static_files.hpp"

#include "http/http_date.hpp"

#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tally::web {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The modification time of the fixture's files; the fraction of a second
// shows whether dates compare at second precision.
constexpr time_t kModified = 784111777;
// Nine tenths of a second. Compared at full precision, the file would be newer than its own
// Last-Modified date, and rounded up it would land on the next second; either would break the rows
// that use the same second.
constexpr long kModifiedNanos = 900'000'000;
// The file's own second, followed by its two neighbours. One second is the smallest step an HTTP
// date can express, so these values test the comparisons right at the edge.
const std::string kLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string kSecondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
const std::string kSecondAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

// Twenty-six different bytes, so that offsets can be read off the reply: byte 0 is a and byte 25
// is z.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";
const std::string kScript = "console.log('served');\n";
// Written only to files outside the served directory, so finding it in a body means that a request
// got out.
const std::string kSecret = "TOP-SECRET";

void setModified(const fs::path& path) {
  const timespec times[2] = {{kModified, kModifiedNanos}, {kModified, kModifiedNanos}};
  // The first entry of `times` is the access time, the second the modification time. A failed
  // ASSERT returns only from this helper; the caller goes on, with the failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs the handler on one request, as the router would: with "filepath" set
// to the percent-decoded rest of the path.
http::Response serve(const fs::path& root, std::string filepath, const Headers& headers = {},
                     std::string method = "GET") {
  http::Request request;
  request.method = method;
  request.path = "/scripts" + filepath;
  request.target = request.path;
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  // As the handler is created anew for each call, a test may add files or links, or change the
  // working directory, between two requests.
  const HandlerChain chain{staticFiles(root.string())};
  Context context(request, chain);
  // Moved from only here, after the path above has been built from it.
  context.setParam("filepath", std::move(filepath));
  context.next();
  return context.response;
}

// A refused path must look exactly like a missing file, with an explicit length of zero, so that
// the reply tells nothing about what exists outside.
void expectEmpty404(const http::Response& response) {
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.header("Content-Length"), "0");
}

// A served directory "scripts" with a secret file and a sibling directory
// just outside it.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(root / "app.js", kScript);
    testing::writeFile(root / "alphabet.txt", kAlphabet);
    testing::writeFile(root / "sub" / "inner.css", "body {}\n");
    testing::writeFile(dir / "secret.txt", kSecret);
    testing::writeFile(dir / "scriptsx" / "secret.txt", kSecret);
    // A relative target is resolved from the directory that holds the link, so the link in
    // "scripts" needs one step up to reach the secret and the one in "scripts/sub" needs two.
    fs::create_symlink("../secret.txt", root / "leak");
    fs::create_symlink("../../secret.txt", root / "sub" / "leak");
    fs::create_symlink(dir / "secret.txt", root / "absolute-leak");
    // "scriptsx" begins with the same letters as "scripts", so a check that merely compared paths
    // as text prefixes would take it for a place inside.
    fs::create_symlink("../scriptsx/secret.txt", root / "sibling-leak");
    fs::create_symlink(dir.path(), root / "outside-dir");
    // A link to itself never resolves; the system gives up with an error instead of finding a
    // file.
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink("app.js", root / "inside-link");
    // Comes after the contents are written, because writing to a file sets its modification time
    // again.
    for (const char* name : {"app.js", "alphabet.txt"}) setModified(root / name);
  }

  testing::TempDir dir;
  // Must be declared after `dir`, as members are initialized in the order of their declaration and
  // this one is built from it.
  const fs::path root = dir / "scripts";
};

TEST_F(StaticFilesTest, ServesAFileWithItsHeaders) {
  const http::Response response = serve(root, "/app.js");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, kScript);
  EXPECT_EQ(response.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(response.header("Content-Length"), std::to_string(kScript.size()));
  EXPECT_EQ(response.header("Last-Modified"), kLastModified);
  EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
  // header() gives an empty text for a header that is not there, which is how the tests check for
  // absence.
  EXPECT_EQ(response.header("Content-Range"), "");
}

TEST_F(StaticFilesTest, ServesFilesInSubdirectoriesAndThroughLinksInside) {
  EXPECT_EQ(serve(root, "/sub/inner.css").body, "body {}\n");
  // Links as such are not refused. What counts is where they lead.
  EXPECT_EQ(serve(root, "/inside-link").body, kScript);
}

TEST_F(StaticFilesTest, RootReachedThroughALinkAndARelativeRoot) {
  fs::create_symlink(root, dir / "linked-root");
  EXPECT_EQ(serve(dir / "linked-root", "/app.js").body, kScript);

  // The working directory belongs to the whole process. Both replies are therefore fetched first
  // and the directory is put back before anything is checked, so that no failing check can leave
  // it changed for later tests.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const http::Response relative = serve("./scripts", "/app.js");
  const http::Response leak = serve("./scripts", "/leak");
  fs::current_path(before);
  EXPECT_EQ(relative.body, kScript);
  expectEmpty404(leak);
}

TEST_F(StaticFilesTest, TraversalNeverReachesOutside) {
  struct Case {
    // A std::string, because some rows contain a zero byte. Without the s suffix on those literals
    // the text would end there: "/app.js\0.txt" would shrink to "/app.js" and be served with 200.
    std::string filepath;
    int status;  // 200 only where cleaning lands on a file inside
  };
  // If the directory is absolute, the row made from this starts with two slashes. That must not
  // turn it into a path from the root of the file system.
  const std::string absoluteSecret = (dir / "secret.txt").string();
  // The path is cleaned as though the served directory were the top, so surplus ".." steps lead
  // nowhere. "/../app.js" becomes "/app.js" and is served, while "/../secret.txt" becomes
  // "/secret.txt", which does not exist inside. The parameter counts as decoded already, so
  // "%2e%2e" is an ordinary name, and so are names with backslashes.
  const Case cases[] = {
      {"/../secret.txt", 404},
      {"/../../secret.txt", 404},
      {"/../../../../../../../../../../../../secret.txt", 404},
      {"/a/../../secret.txt", 404},
      {"/sub/../../secret.txt", 404},
      {"/sub/../../../../../../etc/passwd", 404},
      {"/./../secret.txt", 404},
      {"//../secret.txt", 404},
      {"/..//..//secret.txt", 404},
      {"/app.js/../../secret.txt", 404},
      {"/..", 404},
      {"/../", 404},
      {"/../scriptsx/secret.txt", 404},
      {"//etc/passwd", 404},
      {"/etc/passwd", 404},
      {"/" + absoluteSecret, 404},
      {"/" + (dir / "scriptsx" / "secret.txt").string(), 404},
      {"/\\..\\secret.txt", 404},
      {"/..\\secret.txt", 404},
      {"/sub\\..\\..\\secret.txt", 404},
      {"/\\\\..\\..\\secret.txt", 404},
      {"/x\0y"s, 404},
      {"/app.js\0.txt"s, 404},
      {"/../secret.txt\0"s, 404},
      {"/.\0./secret.txt"s, 404},
      {"/%2e%2e/secret.txt", 404},
      {"/%2e%2e%2fsecret.txt", 404},
      {"/%252e%252e/secret.txt", 404},
      {"/..%2fsecret.txt", 404},
      {"/..%5csecret.txt", 404},
      {"/%2e./secret.txt", 404},
      {"/.%2e/secret.txt", 404},
      {"/%00/../secret.txt", 404},
      {"/\xc0\xae\xc0\xae/secret.txt", 404},
      {"/\xc0\xae\xc0\xae\xc0\xafsecret.txt", 404},
      {"/\xe0\x80\xae\xe0\x80\xae/secret.txt", 404},
      {"/\xef\xbc\x8e\xef\xbc\x8e/secret.txt", 404},  // full-width dots
      {"/..../secret.txt", 404},
      {"/.../secret.txt", 404},
      {"/ ../secret.txt", 404},
      {"/.. /secret.txt", 404},
      {"/..;/secret.txt", 404},
      {"/leak", 404},
      {"/sub/leak", 404},
      {"/sub/../leak", 404},
      {"/absolute-leak", 404},
      {"/sibling-leak", 404},
      {"/outside-dir/secret.txt", 404},
      {"/outside-dir", 404},
      {"/outside-dir/../secret.txt", 404},
      {"/loop", 404},
      {"/../app.js", 200},
      {"/sub/../../app.js", 200},
      {"/app.js/", 404},
      {"/app.js/.", 404},
      {"/app.js//", 404},
      {"/sub/../app.js/", 404},
      // Out through a link and back in: the real path is inside.
      {"/outside-dir/scripts/app.js", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filepath);
    // HEAD brings no body, but its status or Content-Length could still betray a file outside, so
    // it has to answer the same way.
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      const http::Response response = serve(root, c.filepath, {}, method);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body.find(kSecret), std::string::npos);
      if (c.status == 404) expectEmpty404(response);
    }
    if (c.status == 200) {
      // Asks again with GET, because the loop above also covers HEAD, whose body is empty.
      EXPECT_EQ(serve(root, c.filepath).body, kScript);
    }
  }
}

TEST_F(StaticFilesTest, DirectoriesAndMissingFilesAnswerEmpty404) {
  // Opening a FIFO for reading normally waits for a writer, so a handler that opened it like a
  // regular file could hang here.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // A trailing slash or "/." asks for a directory, so "/app.js/" is a miss although app.js exists.
  // "/sub/.." leads back to the served directory itself, which is not listed either.
  for (const std::string filepath :
       {"", "/", "/sub", "/sub/", "/sub/.", "/sub/..", "/missing.js", "/sub/missing.css", "/app.js/x",
        "/fifo", "/app.js/", "/sub/inner.css/", "/app.js/."}) {
    SCOPED_TRACE(filepath);
    expectEmpty404(serve(root, filepath));
    expectEmpty404(serve(root, filepath, {}, "HEAD"));
  }
}

TEST_F(StaticFilesTest, UnreadableFileAnswersEmpty404) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  testing::writeFile(root / "locked.js", "x");
  fs::permissions(root / "locked.js", fs::perms::none);
  // A file that exists but may not be read gets the same 404 as a missing one, not a 403.
  expectEmpty404(serve(root, "/locked.js"));
}

// A file that yields fewer bytes than its size says: the kernel's attribute
// files claim a page each and hold a line.
TEST(StaticFilesReadTest, FileShorterThanItsSizeAnswersEmpty500) {
  const fs::path root = "/sys/kernel";
  std::error_code error;
  // The file exists only on some systems, hence the skip. The size it claims has to be well above
  // the short line it holds, or the read would not come up short. The error_code overloads keep a
  // missing file from throwing.
  if (!fs::is_regular_file(root / "uevent_seqnum", error) ||
      fs::file_size(root / "uevent_seqnum", error) <= 64) {
    GTEST_SKIP() << "no attribute file to read";
  }
  // Whole files and ranges are both tried. In each case the announced length cannot be delivered,
  // so the reply has to become a 500.
  for (const Headers& headers : {Headers{}, Headers{{"Range", "bytes=0-9"}}}) {
    SCOPED_TRACE(headers.empty() ? "whole" : "range");
    const http::Response response = serve(root, "/uevent_seqnum", headers);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.header("Content-Length"), "0");
    // The type that belonged to the file must not remain on the error reply.
    EXPECT_EQ(response.header("Content-Type"), "");
  }
}

// Creating the handler for a directory that does not exist must not throw; the miss only shows in
// the reply.
TEST_F(StaticFilesTest, MissingRootAnswersEmpty404) { expectEmpty404(serve(dir / "absent", "/app.js")); }

TEST_F(StaticFilesTest, OnlyGetAndHeadAreAnswered) {
  // Other methods get the empty 404 too, not a 405, even though the file exists.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    expectEmpty404(serve(root, "/app.js", {}, method));
  }
}

TEST_F(StaticFilesTest, ContentTypeByExtensionElseByFirstBytes) {
  struct Case {
    std::string name;
    std::string content;
    std::string type;
  };
  // The last extension decides, in any letter case, so "app.js.map" is JSON and "PAGE.HTML" is
  // HTML. Content is examined only when the name has no known extension, and an empty file counts
  // as text. In "late-binary" the zero byte comes after 600 letters, beyond the first bytes that
  // are looked at, so the file still passes for text.
  const Case cases[] = {
      {"module.mjs", "export {};", "text/javascript; charset=utf-8"},
      {"style.css", "p {}", "text/css; charset=utf-8"},
      {"PAGE.HTML", "<p>", "text/html; charset=utf-8"},
      {"data.json", "{}", "application/json"},
      {"app.js.map", "{}", "application/json"},
      {"icon.svg", "<svg/>", "image/svg+xml"},
      {"module.wasm", "\0asm"s, "application/wasm"},
      {"notes.txt", "\x01\x02"s, "text/plain; charset=utf-8"},  // the name wins over the bytes
      {"page", "\n  <!DOCTYPE html>\n<html></html>", "text/html; charset=utf-8"},
      {"image", "\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"anim", "GIF87a"s, "image/gif"},
      {"photo", "\xff\xd8\xff\xdb"s, "image/jpeg"},
      {"doc", "%PDF-1.4", "application/pdf"},
      {"bundle", "PK\x03\x04"s, "application/zip"},
      {"packed", "\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"LICENSE", "Permission is granted.\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"blob", "\0\1\2\3"s, "application/octet-stream"},
      {"late-binary", std::string(600, 'a') + "\0"s, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(root / "types" / c.name, c.content);
    const http::Response response = serve(root, "/types/" + c.name);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), c.type);
    EXPECT_EQ(response.body, c.content);
  }
}

TEST_F(StaticFilesTest, HeadHasTheHeadersOfGetAndNoBody) {
  struct Case {
    std::string name;
    Headers headers;
  };
  const Case cases[] = {
      {"whole", {}},
      {"one range", {{"Range", "bytes=2-5"}}},
      {"several ranges", {{"Range", "bytes=0-1,10-12"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response get = serve(root, "/alphabet.txt", c.headers);
    const http::Response head = serve(root, "/alphabet.txt", c.headers, "HEAD");
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.body, "");
    // Compared with the real size of GET's body as well, since two equal but wrong headers would
    // otherwise pass.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
    EXPECT_EQ(head.header("Content-Range"), get.header("Content-Range"));
    EXPECT_EQ(head.header("Last-Modified"), get.header("Last-Modified"));
    // A multipart type contains a boundary, which may differ between two replies. Its length must
    // not differ, though, or the Content-Length check above would fail.
    if (c.name != "several ranges") {
      EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
    }
  }
}

TEST_F(StaticFilesTest, SingleRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  // "-3" means the last three bytes, 23 to 25 of 26, and an end past the file is cut back, so
  // 24-100 becomes 24-25. In "30-40,0-0" the first range lies outside and is dropped, which leaves
  // one range and a plain 206. If none remains, or the syntax is bad, the answer is 416. An
  // unknown unit is ignored. "0-20,10-25" asks for 21 + 16 = 37 bytes, more than the file has, and
  // gets the whole file.
  const Case cases[] = {
      {"bytes=0-4", 206, "abcde", "bytes 0-4/26"},
      {"bytes=-3", 206, "xyz", "bytes 23-25/26"},
      {"bytes=20-", 206, "uvwxyz", "bytes 20-25/26"},
      {"bytes=24-100", 206, "yz", "bytes 24-25/26"},
      {"bytes=0-25", 206, kAlphabet, "bytes 0-25/26"},
      {"bytes=-100", 206, kAlphabet, "bytes 0-25/26"},
      {"bytes=30-40,0-0", 206, "a", "bytes 0-0/26"},
      {"bytes=26-", 416, "", "bytes */26"},
      {"bytes=26-30,40-", 416, "", "bytes */26"},
      {"bytes=-0", 416, "", "bytes */26"},
      {"bytes=x-y", 416, "", "bytes */26"},
      {"bytes=5-2", 416, "", "bytes */26"},
      {"bytes=", 416, "", "bytes */26"},
      {"items=0-4", 200, kAlphabet, ""},
      {"bytes=0-20,10-25", 200, kAlphabet, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const http::Response response = serve(root, "/alphabet.txt", {{"Range", c.range}});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("Content-Range"), c.contentRange);
    EXPECT_EQ(response.header("Content-Length"), std::to_string(c.body.size()));
    // A 416 carries no part of the file, so its type is left unchecked.
    if (c.status != 416) {
      EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// Gives an empty string when the reply is not multipart. Callers assert that it is not empty
// before they search the body, as the pattern would otherwise shrink to two dashes.
std::string boundaryOf(const http::Response& response) {
  const std::string prefix = "multipart/byteranges; boundary=";
  const std::string type(response.header("Content-Type"));
  return type.starts_with(prefix) ? type.substr(prefix.size()) : "";
}

TEST_F(StaticFilesTest, SeveralRangesGoOutAsMultipart) {
  const http::Response response = serve(root, "/alphabet.txt", {{"Range", "bytes=0-1, -2"}});
  EXPECT_EQ(response.status, 206);
  const std::string boundary = boundaryOf(response);
  ASSERT_FALSE(boundary.empty()) << response.header("Content-Type");
  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n";
  // Each part is a delimiter line, its own headers, an empty line and the bytes; the final
  // delimiter ends in two more dashes. The suffix "-2" of 26 bytes is 24 to 25, hence "yz", and
  // the blank after the comma is accepted.
  EXPECT_EQ(response.body, "--" + boundary + "\r\n" + part + "Content-Range: bytes 0-1/26\r\n\r\nab\r\n" +
                               "--" + boundary + "\r\n" + part +
                               "Content-Range: bytes 24-25/26\r\n\r\nyz\r\n" + "--" + boundary + "--\r\n");
  EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
  // Only the parts state their ranges. The reply as a whole has none.
  EXPECT_EQ(response.header("Content-Range"), "");
}

// Adds a file of 256 bytes in which byte i has the value i, so that every served byte tells its
// own offset.
class ManyRangesTest : public StaticFilesTest {
 protected:
  void SetUp() override {
    // The override replaces the base version, so it has to be called for the rest of the tree to
    // exist.
    StaticFilesTest::SetUp();
    for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
    testing::writeFile(root / "bytes.bin", content);
  }

  // `count` one-byte ranges, every other byte, or all the whole file.
  static std::string ranges(int count, bool whole) {
    std::string header = "bytes=";
    for (int i = 0; i < count; ++i) {
      if (i > 0) header += ", ";
      // ranges(3, false) gives "bytes=0-0, 2-2, 4-4", where the gaps keep the ranges from
      // touching. ranges(3, true) gives "bytes=0-, 0-, 0-". Offsets grow as 2 * i, so beyond 128
      // ranges they lie past the end of the file.
      header += whole ? "0-" : std::to_string(2 * i) + "-" + std::to_string(2 * i);
    }
    return header;
  }

  std::string content;
};

TEST_F(ManyRangesTest, AHundredRangesAreServedInParts) {
  const http::Response response = serve(root, "/bytes.bin", {{"Range", ranges(100, false)}});
  EXPECT_EQ(response.status, 206);
  const std::string boundary = boundaryOf(response);
  ASSERT_FALSE(boundary.empty());
  std::size_t parts = 0;
  // The pattern includes the line break, so the closing delimiter, which goes on with two dashes,
  // is not counted as a part.
  for (auto at = response.body.find("--" + boundary + "\r\n"); at != std::string::npos;
       at = response.body.find("--" + boundary + "\r\n", at + 1)) {
    ++parts;
  }
  EXPECT_EQ(parts, 100u);
  // The last range has i = 99 and so the offset 198, which is 0xc6, the value of that very byte.
  EXPECT_NE(response.body.find("Content-Range: bytes 198-198/256\r\n\r\n\xc6\r\n"), std::string::npos);
  EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
}

TEST_F(ManyRangesTest, TooManyOrOverlappingRangesGetTheFileOnce) {
  // 101 is one more than the hundred ranges served above. ranges(100, true) would ask for 100
  // times 256, or 25,600 bytes; sending the file once keeps a short request from causing a huge
  // reply.
  const std::string cases[] = {
      ranges(101, false), ranges(5000, false), ranges(2, true), ranges(100, true), "bytes=0-200,100-255",
  };
  for (const std::string& range : cases) {
    // Shortened, because the header with 5000 ranges would flood the output of a failure.
    SCOPED_TRACE(range.substr(0, 40));
    const http::Response response = serve(root, "/bytes.bin", {{"Range", range}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, content);
    EXPECT_EQ(response.header("Content-Length"), "256");
    EXPECT_EQ(response.header("Content-Range"), "");
  }
}

TEST_F(StaticFilesTest, ConditionalRequests) {
  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string method = "GET";
  };
  // Cut down to whole seconds, the precision of an HTTP date, and read once so that all rows start
  // from the same moment.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // If-Match takes precedence over If-Unmodified-Since, and If-None-Match over If-Modified-Since;
  // the date then no longer counts. A star matches any existing file, whereas the tag "v1" matches
  // nothing here, so it fails If-Match with 412 and lets If-None-Match through with 200. A text
  // that is not a date is treated as if the header had not been sent.
  const Case cases[] = {
      {"modified since a second before", {{"If-Modified-Since", kSecondBefore}}, 200},
      {"modified since the same second", {{"If-Modified-Since", kLastModified}}, 304},
      {"modified since a second after", {{"If-Modified-Since", kSecondAfter}}, 304},
      {"modified since, obsolete form", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304},
      {"modified since, C library form", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304},
      {"modified since, not a date", {{"If-Modified-Since", "yesterday"}}, 200},
      {"modified since, HEAD", {{"If-Modified-Since", kLastModified}}, 304, "HEAD"},
      {"modified since an hour ago",
       {{"If-Modified-Since", http::formatHttpDate(now - std::chrono::hours(1))}},
       304},
      // A date ahead of the server's clock is no date it gave out.
      {"modified since an hour ahead",
       {{"If-Modified-Since", http::formatHttpDate(now + std::chrono::hours(1))}},
       200},
      {"modified since ahead, HEAD",
       {{"If-Modified-Since", http::formatHttpDate(now + std::chrono::hours(1))}},
       200,
       "HEAD"},
      {"modified since a far future", {{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}}, 200},
      {"unmodified since a second before", {{"If-Unmodified-Since", kSecondBefore}}, 412},
      {"unmodified since the same second", {{"If-Unmodified-Since", kLastModified}}, 200},
      {"unmodified since a second after", {{"If-Unmodified-Since", kSecondAfter}}, 200},
      {"unmodified since, not a date", {{"If-Unmodified-Since", "never"}}, 200},
      {"none match any", {{"If-None-Match", "*"}}, 304},
      {"none match any, HEAD", {{"If-None-Match", "*"}}, 304, "HEAD"},
      {"none match a tag", {{"If-None-Match", "\"v1\""}}, 200},
      {"a tag overrides modified since",
       {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kLastModified}},
       200},
      {"match any", {{"If-Match", "*"}}, 200},
      {"match a tag", {{"If-Match", "\"v1\""}}, 412},
      {"match any overrides unmodified since",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kSecondBefore}},
       200},
      {"match fails before none match", {{"If-Match", "\"v1\""}, {"If-None-Match", "*"}}, 412},
      {"unmodified fails before modified",
       {{"If-Unmodified-Since", kSecondBefore}, {"If-Modified-Since", kLastModified}},
       412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = serve(root, "/app.js", c.headers, c.method);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(response.header("Last-Modified"), kLastModified);
      // A 304 describes no content, so both type and length are absent, whereas the 412 below
      // states a length of zero.
      EXPECT_EQ(response.header("Content-Type"), "");
      EXPECT_EQ(response.header("Content-Length"), "");
      EXPECT_EQ(response.body, "");
    } else if (c.status == 412) {
      EXPECT_EQ(response.header("Content-Length"), "0");
      EXPECT_EQ(response.body, "");
    } else if (c.method == "GET") {
      EXPECT_EQ(response.body, kScript);
    }
  }
}

TEST_F(StaticFilesTest, IfRangeKeepsTheRangeOnlyForTheSameDate) {
  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string body;
  };
  // The date has to be equal, not merely recent enough: a newer one also belongs to another
  // version, to which a part of this file would not fit. On a mismatch the Range is ignored
  // altogether, which is why "99-" of 26 bytes gives 200 here and not 416. Without a Range the
  // header has no effect.
  const Case cases[] = {
      {"same date", {{"Range", "bytes=0-2"}, {"If-Range", kLastModified}}, 206, "abc"},
      {"older date", {{"Range", "bytes=0-2"}, {"If-Range", kSecondBefore}}, 200, kAlphabet},
      {"newer date", {{"Range", "bytes=0-2"}, {"If-Range", kSecondAfter}}, 200, kAlphabet},
      {"entity tag", {{"Range", "bytes=0-2"}, {"If-Range", "\"v1\""}}, 200, kAlphabet},
      {"not a date", {{"Range", "bytes=0-2"}, {"If-Range", "soon"}}, 200, kAlphabet},
      {"unsatisfiable range of another version",
       {{"Range", "bytes=99-"}, {"If-Range", kSecondBefore}},
       200,
       kAlphabet},
      {"no range", {{"If-Range", kLastModified}}, 200, kAlphabet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = serve(root, "/alphabet.txt", c.headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

}  // namespace
}  // namespace tally::web
