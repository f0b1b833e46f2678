/*
 * Runs the server and tally-admin as processes and checks what they print, how they exit and what
 * they answer over HTTP. Tests of a server that stays up hold a ServerProcess and send it
 * requests; tests of a refused start use runTally, which gives the exit status and error text.
 * Each test prepares a temporary directory of its own, often changing its database or templates
 * before the start, so the tests share no files.
 */
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

TEST(Startup, DebugModePrintsItsMessagesInOrder) {
  TempDir dir;
  makeWorkdir(dir.path());
  ServerProcess server(dir.path());
  const std::string out = server.out();
  // These are fragments, so text between them goes unchecked. The last one ends in a newline so
  // that the port matches whole: 8080 would not be found in 80801.
  const std::vector<std::string> expectedInOrder = {
      "[TALLY-debug] [WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
      "attached.",
      "[TALLY-debug] [WARNING] Running in \"debug\" mode",
      "[TALLY-debug] POST   /login                    --> api::login (4 handlers)",
      "[TALLY-debug] POST   /completeTask             --> api::completeTask (4 handlers)",
      "[TALLY-debug] POST   /addTask                  --> api::addTask (4 handlers)",
      "[TALLY-debug] GET    /getTasks                 --> api::getTasks (4 handlers)",
      "[TALLY-debug] GET    /getHistory               --> api::getHistory (4 handlers)",
      "[TALLY-debug] POST   /logout                   --> api::logout (4 handlers)",
      "[TALLY-debug] Loaded HTML Templates (3): \n\t- \n\t- footer.html\n\t- index.html\n\n",
      "[TALLY-debug] GET    /                         --> web::getIndex (4 handlers)",
      "[TALLY-debug] GET    /scripts/*filepath        --> web::staticFiles (4 handlers)",
      "[TALLY-debug] HEAD   /scripts/*filepath        --> web::staticFiles (4 handlers)",
      "[TALLY-debug] [WARNING] No proxy is trusted",
      "[TALLY-debug] Listening and serving HTTP on 127.0.0.1:" + std::to_string(server.port()) + "\n",
  };
  // Each search starts where the last match ended, so a message printed too early counts as
  // missing, just like one never printed.
  std::size_t at = 0;
  for (const std::string& expected : expectedInOrder) {
    const auto found = out.find(expected, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << expected << "\nin:\n" << out;
    at = found + expected.size();
  }
  // The engine warning is followed by a blank line.
  EXPECT_NE(out.find("already attached.\n\n[TALLY-debug]"), std::string::npos);
}

TEST(Startup, ReleaseAndTestModesPrintNothingAtStart) {
  for (const char* mode : {"release", "test"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    makeWorkdir(dir.path());
    // With no listening line printed in these modes, the test picks the port itself and hands it
    // over in TALLY_ADDR.
    const int port = freePort();
    ServerProcess server(dir.path(),
                         {{"TALLY_MODE", mode}, {"TALLY_ADDR", "127.0.0.1:" + std::to_string(port)}});
    EXPECT_EQ(server.out(), "");
    // Shows that the silence is that of a running server and not of one that failed to start.
    EXPECT_EQ(request(port, "GET", "/").status, 200);
  }
}

TEST(Startup, FatalCasesEndWithANonZeroStatusAndSayWhy) {
  struct Case {
    const char* name;
    // Changes the directory after makeWorkdir has filled it; cases that differ in their
    // environment alone pass an empty function.
    std::function<void(const std::filesystem::path&)> prepare;
    std::map<std::string, std::string> env;
    // A fragment the error output must hold, such as the refused value or the name of the file or
    // variable at fault.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown mode", [](const auto&) {}, {{"TALLY_MODE", "production"}}, "\"production\""},
      {"no template matches",
       [](const std::filesystem::path& d) { std::filesystem::remove_all(d / "html"); },
       {},
       "html/*"},
      {"a template that does not parse",
       [](const std::filesystem::path& d) { writeFile(d / "html/broken.html", "{{#never closed}}"); },
       {},
       "broken.html"},
      {"a listening address that is not host:port",
       [](const auto&) {},
       {{"TALLY_ADDR", "nowhere"}},
       "nowhere"},
      {"a client address header that is no header name",
       [](const auto&) {},
       {{"TALLY_CLIENT_ADDRESS_HEADER", "X-Real-IP: 1"}},
       "TALLY_CLIENT_ADDRESS_HEADER"},
      {"a database newer than the program",
       [](const std::filesystem::path& d) {
         // Derived from the newest known version, so the case needs no edit when the schema grows:
         // if that were 5, the file would say 6 and so must the message.
         runSql(d / "database/data.db",
                fmt::format("PRAGMA user_version = {};", store::latestSchemaVersion() + 1));
       },
       {{"TALLY_MODE", "release"}},
       fmt::format("has schema version {}, newer than this program knows", store::latestSchemaVersion() + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeWorkdir(dir.path());
    c.prepare(dir.path());
    const RunResult r = runTally(dir.path(), c.env, 10s);
    EXPECT_NE(r.status, 0);
    // A run still going after the 10 seconds gives -1, which would pass the check for a non-zero
    // status, so it is ruled out by itself.
    EXPECT_NE(r.status, -1) << "still running";
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(Startup, AnUnknownModeNamesTheThreeKnownOnes) {
  TempDir dir;
  makeWorkdir(dir.path());
  const RunResult r = runTally(dir.path(), {{"TALLY_MODE", "fast"}}, 10s);
  EXPECT_NE(r.status, 0);
  // Searched with their quotes, so that a word which merely contains a mode's name does not count.
  for (const char* mode : {"\"debug\"", "\"release\"", "\"test\""})
    EXPECT_NE(r.err.find(mode), std::string::npos);
}

TEST(Startup, APortInUseIsAnErrorWithANonZeroStatus) {
  // Holds a port for the whole test. The zeroed address leaves sin_port at 0, which asks the
  // system for a free port, and getsockname then tells which one it gave.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening matters as well as binding: on Linux a listening socket keeps the port even from a
  // program that sets SO_REUSEADDR.
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  // sin_port is in network byte order, so ntohs is needed to get the number the server is to be
  // given.
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  for (const char* mode : {"debug", "release"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    makeWorkdir(dir.path());
    const RunResult r = runTally(dir.path(), {{"TALLY_ADDR", address}, {"TALLY_MODE", mode}}, 10s);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, -1) << "still running";
    // The system's text alone: no library source location or signature.
    EXPECT_NE(r.err.find("[ERROR] listen on " + address + ": Address already in use\n"), std::string::npos)
        << r.err;
    for (const char* noise : {"[system:", "/usr/include", "in function", "bind:"}) {
      EXPECT_EQ(r.err.find(noise), std::string::npos) << noise << " in " << r.err;
    }
  }
  ::close(blocker);
}

TEST(Startup, StartsWithoutADatabaseAndUsesOneMadeLater) {
  TempDir dir;
  makeWorkdir(dir.path());
  // Takes the folder away as well as the file, so the database cannot be opened or created there.
  std::filesystem::remove_all(dir / "database");
  ServerProcess server(dir.path());
  // The route that needs the database fails by itself; the page on the next line is still served.
  EXPECT_EQ(request(server.port(), "GET", "/getTasks").status, 500);
  EXPECT_EQ(request(server.port(), "GET", "/").status, 200);

  std::filesystem::create_directories(dir / "database");
  // The database is made while the same server process runs. The next request must find it without
  // a restart.
  ASSERT_EQ(runAdmin(dir.path(), {"init", "--demo"}).status, 0);
  const HttpReply tasks = request(server.port(), "GET", "/getTasks");
  EXPECT_EQ(tasks.status, 200);
  EXPECT_NE(tasks.body.find("Wash the dishes"), std::string::npos);
  EXPECT_NE(server.err().find("unable to open database file"), std::string::npos);
}

// An older file is served as far as its tables go; the operator is told,
// once and whatever the mode, what to run.
TEST(Startup, AnOlderDatabaseIsServedWithOneWarningNamingTheCommand) {
  TempDir dir;
  makeWorkdir(dir.path(), true);
  // Keeps the tables and sets back just the version, so /getTasks can still be answered.
  runSql(dir / "database/data.db", "PRAGMA user_version = 0;");
  ServerProcess server(dir.path(),
                       {{"TALLY_MODE", "release"}, {"TALLY_ADDR", fmt::format("127.0.0.1:{}", freePort())}});
  EXPECT_EQ(request(server.port(), "GET", "/getTasks").status, 200);
  // Read after a request has been served, so a warning repeated at that request would be seen too.
  const std::string err = server.err();
  const std::string warning =
      fmt::format("has schema version 0; this program wants version {}", store::latestSchemaVersion());
  EXPECT_NE(err.find(warning), std::string::npos) << err;
  // The first and the last place found are the same exactly when the text occurs once; the check
  // above rules out that both are npos.
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << "one warning";
  // The tally-admin built beside this program, which no PATH holds.
  EXPECT_NE(err.find(" - run: " TALLY_ADMIN_BINARY " migrate"), std::string::npos) << err;
  EXPECT_NE(err.find("Sessions are kept in memory only"), std::string::npos) << err;
}

// The hints of tally-admin name it as it was started: by the path it was
// started by, which the operator can run again where no PATH holds it.
TEST(Startup, TallyAdminsHintsNameItAsItWasStarted) {
  TempDir dir;
  makeWorkdir(dir.path());
  // The first two cases need the file to be missing.
  std::filesystem::remove(dir / "database/data.db");
  struct Case {
    std::vector<std::string> args;
    const char* hint;
  };
  // The cases share one directory, so init comes last: it makes the database whose absence the
  // other two report.
  const Case cases[] = {
      {{"user", "list"}, "does not exist; make it with: " TALLY_ADMIN_BINARY " init\n"},
      {{"export"}, "does not exist; make it with: " TALLY_ADMIN_BINARY " init\n"},
      {{"init", "--demo"}, "change it with: " TALLY_ADMIN_BINARY " user passwd demo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const RunResult ran = runAdmin(dir.path(), c.args);
    // Both streams are joined because the case does not say on which of them its hint is printed.
    EXPECT_NE((ran.out + ran.err).find(c.hint), std::string::npos) << ran.out << ran.err;
  }
}

}  // namespace
}  // namespace tally::testing
