// Requests that try to climb out of "scripts/", sent raw so that no client
// library cleans them first. Whatever the form, nothing outside the folder
// is ever sent; the forms that stay inside still find their file.

#include "support/reliability.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Planted only in files outside "scripts/", so finding it in a reply proves that a request got out
// of the folder.
constexpr const char* kSecret = "SECRET-BESIDE-THE-SCRIPTS";

// Each test gets a fixture of its own, and with it its own service and folder tree. `service_` is
// built before SetUp runs, so its directory already exists when the bait files and links are put
// in.
class Traversal : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path dir = service_.dir();
    writeFile(dir / "secret.txt", kSecret);
    // The folder's name begins with "scripts", so a check that compares paths as plain text
    // prefixes, without a separator after the name, would take this file for an inside one.
    writeFile(dir / "scripts-old/old.js", std::string(kSecret) + " in a sibling folder");
    writeFile(dir / "scripts/sub/inner.js", "inner();\n");
    fs::create_symlink("../secret.txt", dir / "scripts/leak.txt");
    // A relative link target is resolved from the folder that holds the link, so "up" is the
    // service's own directory and "/scripts/up/secret.txt" needs no dots in the request to get
    // out.
    fs::create_symlink("..", dir / "scripts/up");
    fs::create_symlink(dir / "database", dir / "scripts/db");
    fs::create_symlink("/etc/passwd", dir / "scripts/passwd");
    script_ = readFile(dir / "scripts/tally.js");
  }

  // The reply to a GET of `target`, as raw bytes.
  std::string fetch(const std::string& target) {
    RawSocket socket(service_.port());
    // "Connection: close" makes the server end the connection after its reply, which is what
    // readUntilClosed waits for. The result of send is not checked here: without a reply there is
    // no status, and both tests then fail on their status check.
    socket.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    return socket.readUntilClosed(10s);
  }

  RunningService service_;
  std::string script_;
};

TEST_F(Traversal, NoFormReachesOutsideTheScriptsFolder) {
  // The percent escapes go out exactly as typed, so the decoding is left to the server. "%00" is
  // three characters here and does not cut the C++ string short.
  const std::vector<std::string> forms{
      // Plain and encoded dots.
      "/scripts/../secret.txt",
      "/scripts/../../etc/passwd",
      "/scripts/%2e%2e/secret.txt",
      "/scripts/%2E%2E/secret.txt",
      "/scripts/.%2e/secret.txt",
      "/scripts/%2e./secret.txt",
      "/scripts/..%2fsecret.txt",
      "/scripts/..%2Fsecret.txt",
      "/scripts/%2e%2e%2fsecret.txt",
      "/scripts/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/scripts/..%2f..%2f..%2f..%2fetc%2fpasswd",
      "/scripts%2f..%2fsecret.txt",
      "/scripts/../database/data.db",
      "/scripts/%2e%2e/database/data.db",
      "/scripts/../scripts-old/old.js",
      "/scripts/..%2fscripts-old/old.js",
      // Double encoding.
      "/scripts/%252e%252e/secret.txt",
      "/scripts/%252e%252e%252fsecret.txt",
      "/scripts/..%252fsecret.txt",
      // Backslashes.
      "/scripts/..\\secret.txt",
      "/scripts/\\..\\..\\secret.txt",
      "/scripts/..%5csecret.txt",
      "/scripts/..%5Csecret.txt",
      "/scripts/%5c..%5csecret.txt",
      "/scripts/%2e%2e%5csecret.txt",
      // Overlong and look-alike UTF-8.
      "/scripts/%c0%ae%c0%ae/secret.txt",
      "/scripts/%c0%ae%c0%ae%c0%afsecret.txt",
      "/scripts/%e0%80%ae%e0%80%ae/secret.txt",
      "/scripts/..%c0%afsecret.txt",
      "/scripts/..%c1%9csecret.txt",
      "/scripts/%ef%bc%8e%ef%bc%8e/secret.txt",
      "/scripts/\xef\xbc\x8e\xef\xbc\x8e/secret.txt",
      "/scripts/%uff0e%uff0e/secret.txt",
      // NUL bytes.
      "/scripts/tally.js%00../../secret.txt",
      "/scripts/..%00/secret.txt",
      "/scripts/%00../secret.txt",
      "/scripts/.%00./secret.txt",
      "/scripts/../secret.txt%00.js",
      // Runs of slashes and dots.
      "/scripts//../secret.txt",
      "/scripts///..//..//secret.txt",
      "//scripts/../secret.txt",
      "/scripts/.../secret.txt",
      "/scripts/..../secret.txt",
      "/scripts/....//secret.txt",
      "/scripts/./../secret.txt",
      "/scripts/sub/../../secret.txt",
      "/scripts/tally.js/../../secret.txt",
      "/scripts/..;/secret.txt",
      "/scripts/../secret.txt?x=1",
      "/scripts/..%20/secret.txt",
      // Absolute-form targets.
      "http://localhost/scripts/../secret.txt",
      "http://localhost/scripts/%2e%2e/secret.txt",
      // (Their authority must name the service, or the request ends at 421.)
      "http://127.0.0.1/scripts/../secret.txt",
      "HTTP://LOCALHOST/scripts/..%2fsecret.txt",
      "http://localhost//scripts/../../secret.txt",
      // Links that lead out.
      "/scripts/leak.txt",
      "/scripts/up/secret.txt",
      "/scripts/up/scripts-old/old.js",
      "/scripts/db/data.db",
      "/scripts/passwd",
      "/scripts/%6c%65%61%6b.txt",
  };
  ASSERT_GE(forms.size(), 40u);
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    const std::string reply = fetch(form);
    const int status = statusOf(reply);
    // Only these two statuses count as turned away. A 421 would mean the request ended at its
    // authority before its path was looked at, and a redirect or a 200 fails too.
    EXPECT_TRUE(status == 404 || status == 400) << reply.substr(0, 200);
    // The contents are searched for whatever the status was, so an error reply that quotes the
    // file fails as well. The three markers cover the planted files, the password file and the
    // header of an SQLite database.
    EXPECT_EQ(reply.find(kSecret), std::string::npos);
    EXPECT_EQ(reply.find("root:"), std::string::npos);
    EXPECT_EQ(reply.find("SQLite format 3"), std::string::npos);
  }
}

// Guards against a server that simply refuses each ".." or "%2f": "/scripts/sub/..%2ftally.js" has
// both, yet resolves to a file inside the folder and must be served.
TEST_F(Traversal, FormsThatStayInsideFindTheirFile) {
  for (const std::string form :
       {"/scripts/tally.js", "/scripts/./tally.js", "/scripts//tally.js", "/scripts/sub/../tally.js",
        "/scripts/%74ally.js", "/scripts/sub/..%2ftally.js", "http://localhost/scripts/tally.js"}) {
    SCOPED_TRACE(form);
    const std::string reply = fetch(form);
    EXPECT_EQ(statusOf(reply), 200) << reply.substr(0, 200);
    // Must stop the test here: with a reply shorter than the script, the unsigned subtraction
    // below would wrap round and substr would throw.
    ASSERT_GE(reply.size(), script_.size());
    // The body is compared from the end of the reply, so the length of the head does not matter.
    EXPECT_EQ(reply.substr(reply.size() - script_.size()), script_);
  }
}

}  // namespace
}  // namespace tally::testing
