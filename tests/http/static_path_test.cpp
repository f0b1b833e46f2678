#include "http/static_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tally::http {
namespace {

using namespace std::string_literals;

TEST(StaticPathTest, CleansLexicallyBelowTheRoot) {
  struct Case {
    std::string path;
    std::optional<std::string> cleaned;
  };
  // A ".." at the root stays there: "/a/b/../../../c" removes b, then a, then nothing, and gives
  // "c". Escapes aren't decoded here, so "%2e%2e" is an ordinary name and any decoding has to come
  // first. A backslash or zero byte gives nullopt, which differs from the empty string that stands
  // for the root.
  const Case cases[] = {
      {"/", ""},
      {"", ""},
      {"/app.js", "app.js"},
      {"/lib/app.js", "lib/app.js"},
      {"//lib///app.js", "lib/app.js"},
      {"/lib/", "lib"},
      {"/./lib/./app.js/.", "lib/app.js"},
      {"/lib/../app.js", "app.js"},
      {"/..", ""},
      {"/../app.js", "app.js"},
      {"/../../../../etc/passwd", "etc/passwd"},
      {"/a/b/../../../c", "c"},
      {"relative/../x", "x"},
      {"/...", "..."},
      {"/..a/b..", "..a/b.."},
      {"/%2e%2e/x", "%2e%2e/x"},
      {"/a\\b", std::nullopt},
      {"/\\..\\x", std::nullopt},
      {"/x\0y"s, std::nullopt},
      {"/app.js\0"s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanRelativePath(c.path), c.cleaned);
  }
}

TEST(StaticPathTest, ATrailingSlashOrDotNamesADirectory) {
  struct Case {
    std::string path;
    bool directory;
  };
  const Case cases[] = {
      {"", true},
      {"/", true},
      {"/app.js/", true},
      {"/app.js/.", true},
      {"/app.js/..", true},
      {"/lib//", true},
      {".", true},
      {"..", true},
      {"/app.js", false},
      {"/lib/app.js", false},
      {"/lib/./app.js", false},
      {"/...", false},
      {"/a/.b", false},
      {"/a/b.", false},
      {"app.js", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(namesDirectory(c.path), c.directory);
  }
}

TEST(StaticPathTest, WithinComparesWholeSegments) {
  struct Case {
    std::string root;
    std::string path;
    bool within;
  };
  // "/srv/rootx/a" begins with the characters of "/srv/root", but its second segment differs, so a
  // bare prefix comparison would give the wrong answer.
  const Case cases[] = {
      {"/srv/root", "/srv/root", true},    {"/srv/root", "/srv/root/a/b", true},
      {"/srv/root/", "/srv/root/a", true}, {"/srv/root", "/srv/rootx/a", false},
      {"/srv/root", "/srv", false},        {"/srv/root", "/", false},
      {"/srv/root", "/other/root", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " vs " + c.path);
    EXPECT_EQ(isWithin(c.root, c.path), c.within);
  }
}

}  // namespace
}  // namespace tally::http
