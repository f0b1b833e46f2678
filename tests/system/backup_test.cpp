/*
 * Runs the tally-admin command and a live service against one SQLite database in a temporary
 * directory, then checks exit statuses, messages and the files left behind. A fixture builds the
 * directory and an admin user; tests that need the service start it, which also signs in and
 * stores the session cookie that later completions send. Anything that talks to the service
 * therefore has to come after that start. Rows are compared as sets of their time strings, read
 * either straight from a database file or from the service's reply. The two load tests have writer
 * threads record acknowledged times under a mutex, and compare them with the files once the
 * threads have been joined.
 */
#include "support/http_client.hpp"
#include "support/reliability.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/database.hpp"
#include "store/examine.hpp"
#include "store/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "a password for the backups";

// Reads in binary mode so the comparison is exact to the byte. A file that can't be opened gives
// an empty string rather than an error.
std::string bytesOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Opens the file itself, without going through the service, so it works equally on the live
// database, a backup and a kept copy. Equal times collapse into one entry, so tests that compare
// sets need distinct times.
std::set<std::string> timesIn(const std::filesystem::path& file) {
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 1});
  store::Rows rows = db.query("SELECT time FROM history");
  std::set<std::string> times;
  while (rows.next()) {
    std::string time;
    rows.scan(time);
    times.insert(time);
  }
  return times;
}

// True if a SQLite side file (write-ahead log, shared memory, rollback journal) or one of the
// tool's two temporary suffixes exists next to the given path.
bool besideIt(const std::filesystem::path& file) {
  for (const char* suffix : {"-wal", "-shm", "-journal", ".partial", ".restoring"}) {
    if (std::filesystem::exists(file.string() + suffix)) return true;
  }
  return false;
}

// A working directory made by `tally-admin init`, an admin to record with,
// and the service on it once started.
class Archive : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so no test runs without its admin
  // user.
  void SetUp() override {
    makeWorkdir(dir_.path(), true);
    ASSERT_EQ(
        runAdmin(dir_.path(), {"user", "add", "writer", "--role", "admin"}, std::string(kPassword) + "\n")
            .status,
        0);
  }

  // Kept apart from SetUp so that a test can first fill the database or set its journal mode with
  // no service running, or do without the service altogether.
  void start() {
    server_ = std::make_unique<ServerProcess>(dir_.path());
    signIn();
  }

  // Each call opens a further session and overwrites cookie_; a test that needs the earlier
  // session must copy the cookie first. The fatal assertion leaves only this helper, not the
  // calling test.
  void signIn() {
    const HttpReply in = request(server_->port(), "POST", "/login",
                                 std::string(R"({"name":"writer","password":")") + kPassword + "\"}");
    ASSERT_EQ(in.status, 200) << in.body;
    // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b". Without a
    // semicolon, find gives npos and the whole header is kept.
    cookie_ = in.header("Set-Cookie").substr(0, in.header("Set-Cookie").find(';'));
  }

  // Returns the HTTP status instead of asserting on it, because callers expect different answers:
  // 200 when recorded, 401 once the session has ended. Writer threads call this at the same time
  // and read cookie_ without a lock, so signIn must not run while they do.
  int complete(const std::string& time) {
    return request(server_->port(), "POST", "/completeTask",
                   fmt::format(R"({{"uid": 1, "tid": 1, "time": "{}", "pointsGained": 5}})", time),
                   {{"Cookie", cookie_}})
        .status;
  }

  // Picks the times out of the reply by text search, not with a JSON parser. The key has to match
  // exactly, including the space after the colon. For "time": "abc" the key is 9 characters long,
  // so the value starts at at + 9 and ends before the next quote.
  std::set<std::string> servedTimes() {
    const HttpReply got = request(server_->port(), "GET", "/getHistory");
    EXPECT_EQ(got.status, 200);
    std::set<std::string> times;
    const std::string key = "\"time\": \"";
    for (std::size_t at = got.body.find(key); at != std::string::npos; at = got.body.find(key, at + 1)) {
      const std::size_t start = at + key.size();
      times.insert(got.body.substr(start, got.body.find('"', start) - start));
    }
    return times;
  }

  // Puts --database ahead of the command so that it works on the fixture's database. Tests that
  // aim at another file call runAdmin directly.
  RunResult admin(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--database", db().string()};
    all.insert(all.end(), args.begin(), args.end());
    return runAdmin(dir_.path(), all);
  }

  std::filesystem::path db() const { return dir_ / "database/data.db"; }

  // Members are destroyed in reverse order, so server_ goes before dir_, the directory the service
  // was started in. Keep this order.
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string cookie_;
};

class BackupUnderLoad : public Archive, public ::testing::WithParamInterface<const char*> {};

// Writers keep recording while the copy is made; the copy holds every
// completion acknowledged before it began, and stands alone.
TEST_P(BackupUnderLoad, HoldsEveryCompletionAcknowledgedBeforeItBegan) {
  // Runs before the service starts, so the service opens a file already in the wanted journal
  // mode. The recursive query counts from 1 to 20000, and the counter in each time keeps the rows
  // distinct; 16 random bytes add 32 hex digits to each, which gives the backup a sizeable file to
  // copy.
  runSql(db(),
         fmt::format("PRAGMA journal_mode={};"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                     "INSERT INTO history SELECT 1, 1, 'old-' || i || '-' || hex(randomblob(16)), 5 FROM n;",
                     GetParam()));
  start();
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        const std::string time = markerTime(w, n);
        // A time is noted only after its 200 has arrived, so whatever is in the list was already
        // acknowledged. The reverse doesn't hold: a completion may be stored and not yet listed,
        // which is why the copy is checked for missing times and not for extra ones.
        if (complete(time) == 200) {
          const std::lock_guard lock(mutex);
          acknowledged.push_back(time);
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> before;
  {
    const std::lock_guard lock(mutex);
    // Must be taken before the backup command starts. Completions acknowledged later may or may
    // not be in the copy, so nothing is asserted about them.
    before = acknowledged;
  }
  const auto started = std::chrono::steady_clock::now();
  const RunResult r = admin({"backup", (dir_ / "copy.db").string()});
  const auto took = std::chrono::steady_clock::now() - started;
  std::size_t during = 0;
  {
    const std::lock_guard lock(mutex);
    // The list only grows, so the difference is the number acknowledged since the snapshot: 40
    // then and 55 now gives 15.
    during = acknowledged.size() - before.size();
  }
  stop = true;
  // Join before the first ASSERT. A fatal assertion returns from the test, and destroying a
  // std::thread that is still joinable terminates the whole process.
  for (auto& t : writers) t.join();

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("integrity check ok"), std::string::npos) << r.out;
  EXPECT_FALSE(besideIt(dir_ / "copy.db")) << "the copy stands alone";
  const store::FileFacts facts = store::examineDatabase(dir_ / "copy.db");
  EXPECT_EQ(facts.integrity, "ok");
  EXPECT_EQ(facts.schemaVersion, store::latestSchemaVersion());
  const std::set<std::string> copied = timesIn(dir_ / "copy.db");
  // Without this, a run in which no write got through in the first 300 ms would pass the loop
  // below with nothing checked.
  ASSERT_FALSE(before.empty());
  for (const std::string& time : before) ASSERT_TRUE(copied.contains(time)) << time;
  EXPECT_EQ(failed, 0) << "no write failed while the copy was made";
  std::printf("[ figures ] %s: backup of %zu rows took %lld ms; %zu writes acknowledged meanwhile\n",
              GetParam(), copied.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              during);
}

// GoogleTest accepts only letters, digits and underscores in these names, so a new parameter has
// to fit that or be converted here.
INSTANTIATE_TEST_SUITE_P(Journals, BackupUnderLoad, ::testing::Values("wal", "delete"),
                         [](const auto& info) { return std::string(info.param); });

// The running service serves the restored data at its next request, and
// the completions it had in its write-ahead log after the backup are not
// applied to the restored file.
TEST_F(Archive, RestoreWhileServingIsServedAtOnceWithoutTheOldLog) {
  start();
  // Marker group 10 goes into the backup and group 11 is recorded after it, so the group of a time
  // tells which side of the backup it belongs to.
  for (const int n : {1, 2, 3}) ASSERT_EQ(complete(markerTime(10, n)), 200);
  ASSERT_EQ(admin({"backup", (dir_ / "b.db").string()}).status, 0);
  for (const int n : {1, 2, 3, 4}) ASSERT_EQ(complete(markerTime(11, n)), 200);
  ASSERT_TRUE(std::filesystem::exists(db().string() + "-wal")) << "the later completions sit in the log";
  // Read from the backup itself, this is the exact set the service has to return after the
  // restore; a group 11 time among them would mean the old log had been applied.
  const std::set<std::string> restored = timesIn(dir_ / "b.db");

  const RunResult r = admin({"restore", (dir_ / "b.db").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kept the replaced database as"), std::string::npos) << r.out;

  // The service has been neither restarted nor signalled since the restore, so it has to notice
  // the replaced file by itself.
  EXPECT_EQ(servedTimes(), restored);
  // The restore ended every session, the one in the backup included.
  EXPECT_NE(r.out.find("ended every session"), std::string::npos) << r.out;
  // The old cookie is refused, so marker (12, 2) is never stored and is left out of the expected
  // set; after a new sign-in, (12, 1) is stored.
  EXPECT_EQ(complete(markerTime(12, 2)), 401);
  signIn();
  ASSERT_EQ(complete(markerTime(12, 1)), 200);
  std::set<std::string> expected = restored;
  expected.insert(markerTime(12, 1));
  EXPECT_EQ(servedTimes(), expected);

  // The replaced file, kept, holds everything acknowledged before the restore.
  std::filesystem::path kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "database")) {
    if (entry.path().filename().string().starts_with("data.db.before-restore-")) kept = entry.path();
  }
  ASSERT_FALSE(kept.empty());
  // (11, 4) was the last completion before the restore, made while the log existed, so finding it
  // shows that the kept copy includes the log's content.
  EXPECT_EQ(timesIn(kept).count(markerTime(11, 4)), 1u);
  // SIGKILL leaves the service no chance to tidy up, so the checks below see the database as a
  // sudden stop leaves it. Waiting makes sure the process is gone before the file is opened.
  server_->kill(SIGKILL);
  server_->wait(5s);
  EXPECT_EQ(store::examineDatabase(db()).integrity, "ok");
  EXPECT_EQ(timesIn(db()), expected);
  EXPECT_EQ(store::examineDatabase(db()).wal, true) << "the restored file keeps the journal the old one had";
}

// A session signed out after the backup was made stays ended once the
// backup is restored, and so does every other.
TEST_F(Archive, ARestoreEndsEverySessionThoseSignedOutSinceIncluded) {
  start();
  const std::string signedOut = cookie_;
  // start() has signed in once already, so this is a second session next to the first. Both are
  // live when the backup is made, hence the "2 sessions" in the message expected below.
  signIn();
  const std::string live = cookie_;
  ASSERT_EQ(admin({"backup", (dir_ / "b.db").string()}).status, 0);
  // The logout has to follow the backup: the backup then still contains this session as live, and
  // a plain copy back would revive it.
  ASSERT_EQ(request(server_->port(), "POST", "/logout", "", {{"Cookie", signedOut}}).status, 204);
  ASSERT_EQ(request(server_->port(), "GET", "/getSession", "", {{"Cookie", signedOut}}).status, 401);

  const RunResult r = admin({"restore", (dir_ / "b.db").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ended every session: everyone signs in again (2 sessions of the backup"),
            std::string::npos)
      << r.out;
  for (const std::string& cookie : {signedOut, live}) {
    EXPECT_EQ(request(server_->port(), "GET", "/getSession", "", {{"Cookie", cookie}}).status, 401);
  }
  EXPECT_EQ(countRows(db(), "SELECT count(*) FROM sessions"), 0);
}

// Completions recorded while the file is replaced are either kept (in the
// replaced file's copy, or in the restored file after the swap) or refused
// to their client; none is acknowledged and then lost.
TEST_F(Archive, RestoreUnderWriteLoadLosesNoAcknowledgedCompletion) {
  start();
  // Recorded before the backup, so it must be in the restored file. The writers use groups 14 to
  // 17 and can't produce the same marker.
  ASSERT_EQ(complete(markerTime(13, 0)), 200);
  ASSERT_EQ(admin({"backup", (dir_ / "b.db").string()}).status, 0);
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        const std::string time = markerTime(14 + w, n);
        if (complete(time) == 200) {
          const std::lock_guard lock(mutex);
          acknowledged.push_back(time);
        } else {
          // Unlike in the backup test, refusals are allowed here and are only counted; what
          // matters is that no 200 is followed by a loss.
          ++refused;
        }
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  const RunResult r = admin({"restore", (dir_ / "b.db").string()});
  // Keeps the writers going after the command has returned, so that requests arriving after the
  // swap are covered too.
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_EQ(r.status, 0) << r.err;
  server_->kill(SIGKILL);
  server_->wait(5s);

  std::filesystem::path kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "database")) {
    if (entry.path().filename().string().starts_with("data.db.before-restore-")) kept = entry.path();
  }
  ASSERT_FALSE(kept.empty());
  std::set<std::string> stored = timesIn(kept);
  const std::set<std::string> now = timesIn(db());
  EXPECT_TRUE(now.contains(markerTime(13, 0)));
  // An acknowledged completion may be in either file, so the check runs against the union. With
  // 100 acknowledged, 98 in the kept copy and the other 2 in the restored file, missing is 0; each
  // time found in neither adds 1.
  stored.insert(now.begin(), now.end());
  std::size_t missing = 0;
  for (const std::string& time : acknowledged) missing += stored.contains(time) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged";
  EXPECT_EQ(store::examineDatabase(db()).integrity, "ok");
  std::printf(
      "[ figures ] restore under load: %zu completions acknowledged, %d refused, %zu in the kept copy, "
      "%zu in the restored file\n",
      acknowledged.size(), refused.load(), timesIn(kept).size(), now.size());
}

TEST_F(Archive, RestoreOfAnOlderVersionIsServedAndAsksForMigrate) {
  // A file built from the base schema alone is one that the tool reports as schema version 0.
  runSql(dir_ / "old.db", std::string(store::baseSchema()) +
                              "INSERT INTO users VALUES ('ann', 'plain', 1, 'admin');"
                              "INSERT INTO history VALUES (1, 1, 'from-version-0', 5);");
  const RunResult r = admin({"restore", (dir_ / "old.db").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("schema version 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tally-admin migrate"), std::string::npos) << r.out;
  // The sets must be equal, so the single row of the old file has fully replaced the history that
  // was there.
  EXPECT_EQ(timesIn(db()), std::set<std::string>{"from-version-0"});
  EXPECT_FALSE(besideIt(db()) && std::filesystem::exists(db().string() + ".restoring"));
}

// Each refusal: a clear message, exit status 1, the database exactly as it
// was and nothing left beside it.
TEST_F(Archive, BadInputChangesNothing) {
  // Each of the 3000 rows carries 16 random hex digits, so the file exceeds 48000 bytes. That is
  // more than the 16384-byte limit used below and reaches past the range that gets overwritten.
  runSql(db(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "INSERT INTO history SELECT 1, 1, 'row-' || i || '-' || hex(randomblob(8)), 5 FROM n;");
  ASSERT_EQ(admin({"backup", (dir_ / "good.db").string()}).status, 0);
  const std::string good = bytesOf(dir_ / "good.db");
  writeFile(dir_ / "text.db", "this is not a database at all\n");
  // The first third still starts with SQLite's file header, so this looks like a database at
  // first, unlike the text file.
  writeFile(dir_ / "truncated.db", good.substr(0, good.size() / 3));
  std::string damaged = good;
  // Overwrites bytes 12288 to 24575 and leaves the header and the file's length as they were, so
  // the damage lies inside the content. The second condition stops at the end of a shorter file.
  for (std::size_t i = 4096 * 3; i < 4096 * 6 && i < damaged.size(); ++i)
    damaged[i] = static_cast<char>(0x5a);
  writeFile(dir_ / "damaged.db", damaged);
  std::filesystem::copy(dir_ / "good.db", dir_ / "newer.db");
  runSql(dir_ / "newer.db", "PRAGMA user_version = 99;");
  runSql(dir_ / "other.db", "CREATE TABLE notes (text TEXT);");
  runSql(dir_ / "old-v0.db", std::string(store::baseSchema()));
  runSql(dir_ / "old-v0.db",
         "INSERT INTO history SELECT 1, 1, hex(randomblob(200)), 5 FROM history LIMIT 1;");
  // Each round doubles the rows that history holds, so six rounds multiply them by 64, and every
  // new row carries 400 hex digits. The file is used below for a migration that runs short of
  // space.
  for (int i = 0; i < 6; ++i)
    runSql(dir_ / "old-v0.db", "INSERT INTO history SELECT 1, 1, hex(randomblob(200)), 5 FROM history;");
  std::filesystem::create_directories(dir_ / "existing.db");
  // Taken after the last write of the setup. All cases are compared with this one snapshot, so a
  // change made by one case would also show in those after it.
  const std::string before = bytesOf(db());

  const struct {
    std::string name;
    std::vector<std::string> args;
    std::size_t fileSizeLimit;  // 0: none
    std::string message;
  } cases[] = {
      {"restore a missing file", {"restore", (dir_ / "missing.db").string()}, 0, "does not exist"},
      {"restore a text file", {"restore", (dir_ / "text.db").string()}, 0, "is not a Tally database"},
      {"restore a truncated file", {"restore", (dir_ / "truncated.db").string()}, 0, "cannot restore"},
      {"restore a damaged file", {"restore", (dir_ / "damaged.db").string()}, 0, "cannot restore"},
      {"restore a newer file", {"restore", (dir_ / "newer.db").string()}, 0, "schema version 99, newer"},
      {"restore another database", {"restore", (dir_ / "other.db").string()}, 0, "no table \"activities\""},
      {"restore the database itself", {"restore", db().string()}, 0, "is the database itself"},
      {"restore on a full disk", {"restore", (dir_ / "good.db").string()}, 16384, "cannot restore"},
      {"back up onto a file", {"backup", (dir_ / "good.db").string()}, 0, "exists already"},
      {"back up onto a folder", {"backup", (dir_ / "existing.db").string()}, 0, "exists already"},
      {"back up on a full disk", {"backup", (dir_ / "full.db").string()}, 16384, "cannot back up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // admin() can't set a file size limit, so the limited cases build the same argument list by
    // hand. The limit stands in for a full disk: writes beyond it fail.
    const RunResult r = c.fileSizeLimit == 0
                            ? admin(c.args)
                            : runAdminWithinFileSize(
                                  dir_.path(),
                                  [&] {
                                    std::vector<std::string> all{"--database", db().string()};
                                    all.insert(all.end(), c.args.begin(), c.args.end());
                                    return all;
                                  }(),
                                  c.fileSizeLimit);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Compared as a bool so that a failure doesn't print two whole databases.
    EXPECT_EQ(bytesOf(db()) == before, true) << "the database changed";
    EXPECT_FALSE(std::filesystem::exists(db().string() + ".restoring"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "full.db"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "full.db.partial"));
  }
  // A restore that goes through leaves a kept copy of the replaced file, so finding none shows
  // that no case got as far as the swap.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "database")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("data.db.before-restore-")) << entry.path();
  }

  // A backup or a migration of a file that is not a Tally database, and a
  // migration on a full disk, the same.
  const std::string oldBefore = bytesOf(dir_ / "old-v0.db");
  // The expected message names the backup because migrate copies the file before changing it, and
  // it is that copy which hits the limit. The schema version must therefore still be 0.
  const RunResult migrate =
      runAdminWithinFileSize(dir_.path(), {"--database", (dir_ / "old-v0.db").string(), "migrate"}, 16384);
  EXPECT_EQ(migrate.status, 1) << migrate.out << migrate.err;
  EXPECT_NE(migrate.err.find("cannot back up"), std::string::npos) << migrate.err;
  EXPECT_EQ(bytesOf(dir_ / "old-v0.db") == oldBefore, true);
  EXPECT_EQ(store::examineDatabase(dir_ / "old-v0.db").schemaVersion, 0);
  const std::string textBefore = bytesOf(dir_ / "text.db");
  for (const char* command : {"backup", "migrate"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{"--database", (dir_ / "text.db").string(), command};
    // backup needs a target file, while migrate takes no argument.
    if (std::string(command) == "backup") args.push_back((dir_ / "x.db").string());
    const RunResult r = runAdmin(dir_.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not a Tally database"), std::string::npos) << r.err;
    EXPECT_EQ(bytesOf(dir_ / "text.db"), textBefore);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x.db"));
  }
}

// `check` reads the whole file: damage anywhere, and any departure from
// the schema of its version, is named, with status 1; the file is unchanged.
TEST_F(Archive, CheckRunsTheIntegrityCheckAndComparesTheSchema) {
  runSql(db(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
         "INSERT INTO history SELECT 1, 1, 'row-' || i, 5 FROM n;");
  // change is applied to a fresh copy of the database before check runs; status and said are the
  // exit status and the text expected from it.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    int status;
    std::string said;
  };
  const std::vector<Case> cases{
      {"a whole file", [](const auto&) {}, 0, "integrity check ok; the schema of version"},
      {"an index damaged", [](const auto& f) { damageFirstPage(f, "history_by_time"); }, 1,
       "is damaged: PRAGMA integrity_check says:"},
      {"a trigger of its own",
       [](const auto& f) {
         runSql(f, "CREATE TRIGGER pwn AFTER INSERT ON sessions BEGIN UPDATE users SET role = 'admin'; END;");
       },
       1, "it has a trigger \"pwn\" on \"sessions\""},
  };
  const std::filesystem::path whole = dir_ / "whole.db";
  std::filesystem::copy_file(db(), whole);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // copy_file without options fails if the target exists, so the database is removed first.
    // Starting each case from the whole copy keeps one case's damage out of the next.
    std::filesystem::remove(db());
    std::filesystem::copy_file(whole, db());
    c.change(db());
    // Read after the change, since the claim is that check itself writes nothing, even to a
    // damaged file.
    const std::string before = bytesOf(db());
    const RunResult r = admin({"check"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Searches both streams together, because the table covers success as well as failure and
    // doesn't say which stream carries the text.
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    EXPECT_EQ(bytesOf(db()), before);
  }
}

// Uses a bare directory without init: help and usage errors have to work with no database present.
TEST(ArchiveHelp, NamesEachCommandAndItsOptions) {
  TempDir dir;
  const RunResult help = runAdmin(dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word :
       {"backup FILE", "restore FILE", "export [--format csv|json]", "--what history|users|activities",
        "--from ISO", "--to ISO", "before-restore", "migrate", "check"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
           {"backup"}, {"backup", "a", "b"}, {"restore"}, {"restore", "a", "b"}}) {
    SCOPED_TRACE(wrong.front() + " with " + std::to_string(wrong.size() - 1) + " arguments");
    const RunResult r = runAdmin(dir.path(), wrong);
    // Status 2 means the command line was malformed; a well-formed command that is refused ends
    // with 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
}

TEST_F(Archive, ExportWritesCsvOrJsonToStandardOutput) {
  runSql(db(),
         "INSERT INTO history VALUES (1, 1, '2026-12-01T10:00:00.000Z', 5);"
         "INSERT INTO history VALUES (1, 0, '2026-12-02T10:00:00.000Z', -2);"
         "INSERT INTO history VALUES (42, 1, '2026-12-03T10:00:00.000Z', 5);");
  // Only the second row falls in the range. The first, at 10:00 on 1 December, is before the 12:00
  // start, and the third, at 10:00 on 3 December, is out because a bare date as the end stops at
  // the start of that day.
  const RunResult csv = admin({"export", "--from", "2026-12-01T12:00", "--to", "2026-12-03"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "uid,user,tid,activity,time,pointsGained\r\n1,demo,0,Penalty,2026-12-02T10:00:00.000Z,-2\r\n");
  const RunResult json = admin({"export", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // No user has uid 42, so the export writes a placeholder name and keeps the row.
  EXPECT_NE(json.out.find("\"userName\": \"removed user 42\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"activityName\": \"Wash the dishes\""), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("argon2"), std::string::npos) << "never a password";
  const RunResult users = admin({"export", "--what", "users"});
  // demo comes from init and writer from SetUp; the exact match also shows that there is no
  // password column.
  EXPECT_EQ(users.out, "uid,name,role\r\n1,demo,admin\r\n2,writer,admin\r\n");

  // A bad date value gives status 1 and names its option, including 30 February, which has the
  // right form but doesn't exist. An unknown value, a missing value or a repeated option gives
  // status 2 and the usage text.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } refusals[] = {
      {{"export", "--from", "tomorrow"}, 1, "--from: \"tomorrow\" is not an ISO 8601 date"},
      {{"export", "--to", "2026-02-30"}, 1, "--to:"},
      {{"export", "--format", "xml"}, 2, "usage:"},
      {{"export", "--what", "passwords"}, 2, "usage:"},
      {{"export", "--format"}, 2, "usage:"},
      {{"export", "--format", "csv", "--format", "json"}, 2, "usage:"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = admin(c.args);
    EXPECT_EQ(r.status, c.status);
    // Standard output carries the exported data, so a refused export must leave it empty and put
    // its message on standard error.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // SQLite by default creates a missing database when it is opened; export has to fail without
  // leaving a new file behind.
  const RunResult missing = runAdmin(dir_.path(), {"--database", (dir_ / "none.db").string(), "export"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.db"));
}

}  // namespace
}  // namespace tally::testing
