/*
 * Drives `tally-admin` as a separate process and compares its exit status and output with what the
 * database file holds afterwards. Most tests share a fixture that makes a file with `init`,
 * changes it through the command or through raw SQL, and reads the users back over a new handle;
 * the others start from an older schema, from no file at all or from the demo set-up. Raw SQL
 * stands in for states the command itself does not produce, such as plain-text passwords or
 * requests waiting for an admin. Commands within a test run in order on one file, so later
 * expectations, uids above all, depend on the earlier steps.
 */
#include "support/http_client.hpp"
#include "support/reliability.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "auth/passwords.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "support/reliability.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tally::testing {
namespace {

// One users row, as stored.
struct StoredUser {
  std::string name;
  std::string password;
  std::int64_t uid = 0;
  std::string role;
};

// A database made by `tally-admin init`, worked on by `tally-admin user`.
class AdminUsers : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on a file that
  // `init` did not make.
  void SetUp() override { ASSERT_EQ(admin({"init"}).status, 0); }

  // Without `input` the command gets an empty standard input, which a command that asks for a
  // password must refuse.
  RunResult admin(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--database", file().string()});
    return runAdmin(dir_.path(), args, input);
  }

  std::filesystem::path file() const { return dir_ / "data.db"; }

  std::vector<StoredUser> stored() {
    // A new handle per call reads what the finished tally-admin process left in the file, and is
    // closed again before the next command runs.
    store::Database db(store::Options{file().string(), store::kBusyTimeoutMs, 1});
    std::vector<StoredUser> users;
    store::Rows rows = db.query("SELECT * FROM users ORDER BY uid");
    while (rows.next()) {
      StoredUser u;
      // `SELECT *` gives the columns in table order, so the targets must stay in the order name,
      // password, uid, role. A column added to the table would have to be taken in here too.
      rows.scan(u.name, u.password, u.uid, u.role);
      users.push_back(u);
    }
    return users;
  }

  std::optional<StoredUser> user(const std::string& name) {
    for (const StoredUser& u : stored()) {
      // Names are compared byte for byte here, while the command takes "Demo" and "demo" for one
      // name. A test therefore has to ask for the exact spelling that was stored.
      if (u.name == name) return u;
    }
    return std::nullopt;
  }

  TempDir dir_;
};

TEST_F(AdminUsers, AddStoresAHashOfThePasswordOnTheFirstLineOfInput) {
  // Two lines go in, and only the first may become the password. The input for bob has no line
  // break at all, so the end of input must end the password as well.
  const RunResult added = admin({"user", "add", "alice", "--role", "admin"}, "first line\nsecond line\n");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added user \"alice\" with uid 1 and role \"admin\"\n");
  ASSERT_EQ(admin({"user", "add", "bob"}, "no line break").status, 0);

  const auto alice = user("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->role, "admin");
  EXPECT_TRUE(alice->password.starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << "interactive cost";
  EXPECT_TRUE(auth::verifyHash(alice->password, "first line"));
  // The line break that ends the first line is not part of the password.
  EXPECT_FALSE(auth::verifyHash(alice->password, "first line\n"));
  const auto bob = user("bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->role, "member") << "the default role";
  EXPECT_TRUE(auth::verifyHash(bob->password, "no line break"));
  EXPECT_EQ(bob->uid, 2);
}

TEST_F(AdminUsers, AddRefusesATakenNameAMissingPasswordAndAPasswordOnTheCommandLine) {
  ASSERT_EQ(admin({"user", "add", "alice"}, "pw-4711\n").status, 0);
  // Hashes are salted, so even setting the same password again would give another text. Equality
  // at the end thus shows that the row was not rewritten.
  const std::string before = user("alice")->password;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
  };
  // Status 1 means that the command was understood but refused, 2 that its arguments were wrong.
  // Standard input holds a usable password in the cases with status 2, so the arguments alone must
  // cause the refusal.
  const Case cases[] = {
      {"a taken name", {"user", "add", "alice"}, "other\n", 1},
      {"no input", {"user", "add", "carol"}, "", 1},
      {"an empty line", {"user", "add", "carol"}, "\nsecond\n", 1},
      {"a password as an argument", {"user", "add", "carol", "secret"}, "pw-4711\n", 2},
      {"a role without its value", {"user", "add", "carol", "--role"}, "pw-4711\n", 2},
      {"no name", {"user", "add"}, "pw-4711\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = admin(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Only alice is left, so none of the attempts to add carol stored a row before failing.
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(user("alice")->password, before);
}

// A login takes a name of at most 64 characters; a longer one could never
// sign in, so it is refused before the password is asked for.
TEST_F(AdminUsers, AddTakesNamesUpToWhatALoginTakes) {
  std::string emoji;
  // U+1F600 takes four bytes in UTF-8, so this name has 64 characters in 256 bytes. It must pass
  // although the name of 65 plain letters, far shorter in bytes, must not: the limit counts
  // characters.
  for (int i = 0; i < 64; ++i) emoji += "\U0001F600";
  struct Case {
    const char* name;
    std::string user;
    bool added;
  };
  const Case cases[] = {
      // Not hex digits: the test script takes 64 of those in a row for a
      // session token that leaked.
      {"64 letters", std::string(64, 'm'), true},
      {"65 letters", std::string(65, 'n'), false},
      {"64 two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\u00e9";
         return s;
       }(),
       true},
      {"65 two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 65; ++i) s += "\u00e8";
         return s;
       }(),
       false},
      {"64 four-byte characters (256 bytes)", emoji, true},
      {"a thousand letters", std::string(1000, 'c'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = admin({"user", "add", c.user}, "pw-4711\n");
    // The password is the same valid one throughout, so the length of the name decides the status.
    EXPECT_EQ(r.status, c.added ? 0 : 1) << r.err;
    EXPECT_EQ(user(c.user).has_value(), c.added);
    if (!c.added) {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("at most 64 characters"), std::string::npos) << r.err;
    }
  }
}

// tally-admin keeps the page's rules for names, roles and passwords, so that
// it stores nothing the page refuses: no line breaks or escape codes in a
// name (which would reach the page and the operator's terminal), no
// invisible characters, no role the service does not know, no password the
// page would call too short, no second name of one key.
TEST_F(AdminUsers, AddAndRenameRefuseWhatThePageRefuses) {
  ASSERT_EQ(admin({"init", "--demo"}).status, 1) << "init never touches an existing file";
  // SetUp's `init` ran without `--demo`, so the file has no user yet. This one is needed as the
  // name that "Demo" collides with and as the target of the rename and passwd cases.
  ASSERT_EQ(admin({"user", "add", "demo", "--role", "admin"}, "demo-password\n").status, 0);
  // Counted after demo was added, so the check below measures what the cases themselves add.
  const std::size_t users = stored().size();
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::string input;
    // An empty text marks the case that must succeed; the loop then checks only its status.
    const char* said;  // in the message on standard error
  };
  // The order matters: the decomposed "zoe" with U+0308 is added first, and the two cases after it
  // must then collide with it, one by its composed form, the other by its capitals. Names are thus
  // compared after both Unicode normalisation and case folding.
  const Case cases[] = {
      {"a line break", {"user", "add", "eve\nroot"}, "eve-password\n", "line breaks"},
      {"an escape code", {"user", "add", "eve\x1b[31m"}, "eve-password\n", "control characters"},
      {"a right-to-left override", {"user", "add", "eve\u202etxt.exe"}, "eve-password\n", "invisible"},
      {"a zero-width space", {"user", "add", "e\u200bve"}, "eve-password\n", "invisible"},
      {"not UTF-8", {"user", "add", "eve\xff"}, "eve-password\n", "UTF-8"},
      {"only blanks", {"user", "add", "   "}, "eve-password\n", "name"},
      {"a role in capitals",
       {"user", "add", "eve", "--role", "ADMIN"},
       "eve-password\n",
       "\"admin\" or \"member\""},
      {"a role the service does not know",
       {"user", "add", "eve", "--role", "superuser"},
       "eve-password\n",
       "role"},
      {"a three-character password", {"user", "add", "eve"}, "abc\n", "at least 6 characters"},
      {"a name in other letters", {"user", "add", "Demo"}, "eve-password\n", "exists already"},
      {"a decomposed spelling", {"user", "add", "zoe\u0308"}, "eve-password\n", ""},
      {"the same, composed", {"user", "add", "Zo\u00eb"}, "eve-password\n", "exists already"},
      {"a rename to a taken name", {"user", "rename", "demo", "ZOE\u0308"}, "", "exists already"},
      {"a rename with a line break", {"user", "rename", "demo", "de\nmo"}, "", "line breaks"},
      {"a short new password", {"user", "passwd", "demo"}, "abc\n", "at least 6 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const RunResult r = admin(c.args, c.input);
    if (*c.said == '\0') {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    // A message may well quote the refused name, so standard error is searched for the raw bytes
    // that a terminal would act on.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "the escape code reached the terminal";
    EXPECT_EQ(r.err.find("\u202e"), std::string::npos) << "the override reached the terminal";
  }
  EXPECT_EQ(stored().size(), users + 1) << "only the decomposed name was added";
  EXPECT_TRUE(user("demo"));
  // The refused `passwd` came with a password that was too short; the first one must still verify.
  EXPECT_TRUE(auth::verifyHash(user("demo")->password, "demo-password"));
  // Names are stored trimmed, as the page stores them.
  ASSERT_EQ(admin({"user", "add", "  kim "}, "kim-password\n").status, 0);
  EXPECT_TRUE(user("kim"));
}

// The new password must verify and the old one must not, which rules out a command that reports
// success without replacing the hash. The two refusals after it, for an unknown name and for empty
// input, must leave that new hash as it is.
TEST_F(AdminUsers, PasswdReplacesThePassword) {
  ASSERT_EQ(admin({"user", "add", "alice"}, "old-password\n").status, 0);
  const RunResult changed = admin({"user", "passwd", "alice"}, "new-password\n");
  ASSERT_EQ(changed.status, 0) << changed.err;
  const std::string hash = user("alice")->password;
  EXPECT_TRUE(auth::verifyHash(hash, "new-password"));
  EXPECT_FALSE(auth::verifyHash(hash, "old-password"));

  const RunResult unknown = admin({"user", "passwd", "nobody"}, "x\n");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no user named \"nobody\""), std::string::npos) << unknown.err;
  EXPECT_EQ(admin({"user", "passwd", "alice"}, "").status, 1) << "no password, no change";
  EXPECT_EQ(user("alice")->password, hash);
}

// Bob is there to show that only the named row goes. The second removal finds no alice and must
// fail with status 1 instead of passing as already done.
TEST_F(AdminUsers, RemoveTakesTheUserAway) {
  ASSERT_EQ(admin({"user", "add", "alice"}, "alice-pw\n").status, 0);
  ASSERT_EQ(admin({"user", "add", "bob"}, "bob-pw\n").status, 0);
  EXPECT_EQ(admin({"user", "remove", "alice"}).status, 0);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].name, "bob");
  EXPECT_EQ(admin({"user", "remove", "alice"}).status, 1);
}

// A removed user's uid stays theirs: the next user, however added, gets
// another, so that neither an open session nor the history's points pass to
// a newcomer.
TEST_F(AdminUsers, AUidIsNeverGivenTwice) {
  for (const char* name : {"alice", "bob"}) ASSERT_EQ(admin({"user", "add", name}, "pw-4711\n").status, 0);
  ASSERT_EQ(admin({"user", "remove", "bob"}).status, 0);
  // Alice had 1 and bob 2. Bob's row is gone, so the highest uid still in the table is 1, yet
  // carol must get 3.
  const RunResult carol = admin({"user", "add", "carol"}, "pw-4711\n");
  EXPECT_EQ(carol.out, "added user \"carol\" with uid 3 and role \"member\"\n");
  ASSERT_EQ(admin({"user", "remove", "carol"}).status, 0);
  // Another program adding a user without naming its uid, or naming a used one.
  runSql(file(),
         "INSERT INTO users (name, password, role) VALUES ('dan', 'pw', 'member');"
         "INSERT INTO users (name, password, uid, role) VALUES ('eve', 'pw', 2, 'member');");
  // Uids 1 to 3 are spent although only alice is still there, so dan gets 4. Eve's row asks for 2,
  // once bob's, and is moved to 5 instead of being refused.
  EXPECT_EQ(user("dan")->uid, 4);
  EXPECT_EQ(user("eve")->uid, 5);
  ASSERT_EQ(admin({"user", "add", "fay"}, "pw-4711\n").status, 0);
  // The command goes on from the uids given to the raw inserts, so both ways of adding a user draw
  // on one sequence.
  EXPECT_EQ(user("fay")->uid, 6);
}

TEST(AdminUids, AMigratedFileNeverGivesTheUidOfARemovedUsersHistory) {
  TempDir dir;
  const auto file = dir / "data.db";
  // The users table knows only uid 1, but a line of history belongs to uid 9, whose user is gone.
  // After the migration 9 must count as spent: the raw insert then takes 10 and "bo" gets 11.
  // Counting from the users table alone would hand out 2 and 3, and later 9 itself with its old
  // points.
  runSql(file, std::string(store::baseSchema()) +
                   "INSERT INTO users VALUES ('ann', 'plain', 1, 'admin');"
                   "INSERT INTO history VALUES (9, 1, '2026-01-01T10:00:00Z', 5);");
  ASSERT_EQ(runAdmin(dir.path(), {"--database", file.string(), "migrate"}).status, 0);
  runSql(file, "INSERT INTO users (name, password, role) VALUES ('raw', 'pw', 'member');");
  const RunResult added =
      runAdmin(dir.path(), {"--database", file.string(), "user", "add", "bo"}, "pw-4711\n");
  EXPECT_EQ(added.out, "added user \"bo\" with uid 11 and role \"member\"\n") << added.err;
}

TEST_F(AdminUsers, RemoveRefusesAUserWithHistoryUnlessForcedAndTheHistoryStays) {
  ASSERT_EQ(admin({"user", "add", "alice"}, "pw-4711\n").status, 0);
  // Alice is the first user of a new file and so has uid 1, which both lines of history name.
  runSql(file(),
         "INSERT INTO history VALUES (1, 1, '2026-01-01T10:00:00.000Z', 5),"
         " (1, 1, '2026-01-02T10:00:00.000Z', 5);");
  const RunResult refused = admin({"user", "remove", "alice"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("\"alice\" has 2 lines in the history"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  EXPECT_TRUE(user("alice")) << "refused, nothing changed";
  // `--force` must not be taken for the name, and the next call shows that two names are refused
  // as well. Both are usage errors and remove nobody.
  EXPECT_EQ(admin({"user", "remove", "--force"}).status, 2) << "a name is needed";
  EXPECT_EQ(admin({"user", "remove", "alice", "bob"}).status, 2);

  const RunResult forced = admin({"user", "remove", "alice", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out,
            "removed user \"alice\" (uid 1)\ntheir 2 lines of history stay under \"Removed user 1\"\n");
  EXPECT_FALSE(user("alice"));
  // Forcing removes the user's row only; both lines keep uid 1, which the message turns into
  // "Removed user 1".
  EXPECT_EQ(countRows(file(), "SELECT count(*) FROM history WHERE uid = 1"), 2);
}

TEST_F(AdminUsers, AddPasswdAndRemoveWriteTheirAuditLinesAndNoPassword) {
  // The quote in the name shows that the detail column is escaped as JSON: it must come out as
  // al\"ice. Comparing the full lines below also shows that neither password gets into them.
  ASSERT_EQ(admin({"user", "add", "al\"ice", "--role", "admin"}, "Secret-1\n").status, 0);
  ASSERT_EQ(admin({"user", "passwd", "al\"ice"}, "Secret-2\n").status, 0);
  ASSERT_EQ(admin({"user", "remove", "al\"ice"}).status, 0);
  store::Database db(store::Options{file().string(), 5000, 1});
  // Lines written by the command line have no actor, so the column is null; coalesce turns that
  // into 0 for the integer it is scanned into. Ordering by id gives the lines in the order of the
  // three commands.
  store::Rows rows =
      db.query("SELECT coalesce(actor, 0), action, subject, detail FROM audit_log ORDER BY id");
  std::vector<std::string> lines;
  while (rows.next()) {
    std::int64_t actor = -1;
    std::string action, subject, detail;
    rows.scan(actor, action, subject, detail);
    lines.push_back(std::to_string(actor) + " " + action + " " + subject + " " + detail);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(0 user.add user 1 {"name":"al\"ice","role":"admin"})",
                       R"(0 user.passwd user 1 {"sessionsEnded":0})",
                       R"(0 user.remove user 1 {"name":"al\"ice","completions":0,"forced":false})",
                   }));
}

// A link still waiting would set another password over the one just given,
// and keeps its admin from counting as one who can sign in.
TEST_F(AdminUsers, PasswdRetiresALinkStillWaiting) {
  ASSERT_EQ(admin({"user", "add", "alice", "--role", "admin"}, "old password\n").status, 0);
  // Uid 1 is alice. The link has no `used` time and expires in 2999, so it is still waiting when
  // the password is changed.
  runSql(file(),
         "INSERT INTO sign_in_links (digest, uid, created, expires) "
         "VALUES ('d1', 1, '2026-12-01T08:00:00.000Z', '2999-01-01T00:00:00.000Z');");
  ASSERT_EQ(admin({"user", "passwd", "alice"}, "new password\n").status, 0);
  // Holds whether the link was marked as used or deleted; what counts is that none is left to
  // open.
  EXPECT_EQ(countRows(file(), "SELECT count(*) FROM sign_in_links WHERE used IS NULL"), 0);
}

// Removing or deactivating someone withdraws what they have waiting for an
// admin, each with its audit line, as the page's routes do.
TEST_F(AdminUsers, RemoveAndDeactivateWithdrawWhatThePersonHasWaiting) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"user", "remove", "alice"}, "The person was removed."},
      {{"user", "deactivate", "bob"}, "The person was deactivated."},
  };
  // Stock starts at 0, so whatever it holds at the end came from the redemptions undone below. The
  // reward is added once, before the loop, as both people redeem it.
  runSql(file(),
         "INSERT INTO rewards (id, name, cost, stock, needs_approval, retired) "
         "VALUES (1, 'Sticker', 5, 0, 1, 0);");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // Each command has the form user, action, name, so the third argument is the person to add
    // first.
    const std::string& name = c.args[2];
    ASSERT_EQ(admin({"user", "add", name}, "a password\n").status, 0);
    // Read back from the table, because the second person gets another uid than the first.
    const std::string uid = std::to_string(user(name)->uid);
    // Gives the person one waiting claim and one waiting redemption, so that both kinds must be
    // withdrawn by the one command.
    runSql(file(),
           "INSERT INTO claims (uid, activity_id, points, time, state) "
           "VALUES (" +
               uid +
               ", 1, 5, '2026-12-01T08:00:00.000Z', 'pending');"
               "INSERT INTO redemptions (uid, reward_id, reward_name, cost, time, state) "
               "VALUES (" +
               uid + ", 1, 'Sticker', 5, '2026-12-01T08:00:00.000Z', 'pending');");
    const RunResult r = admin(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The reason becomes an SQL text literal; the sentences in the cases contain no apostrophe
    // that would end it early.
    const std::string reason = std::string("'") + c.reason + "'";
    // Claims end as 'withdrawn' and redemptions, in the next check, as 'undone'. Their rows stay,
    // even for the removed person, and carry the reason.
    EXPECT_EQ(countRows(file(), "SELECT count(*) FROM claims WHERE uid = " + uid +
                                    " AND state = 'withdrawn' AND reason = " + reason),
              1);
    EXPECT_EQ(countRows(file(), "SELECT count(*) FROM redemptions WHERE uid = " + uid +
                                    " AND state = 'undone' AND reason = " + reason),
              1);
    // Expects two lines for this person, one for the claim and one for the redemption. Each
    // subquery finds a single id, as the person has just one row in either table, and filtering by
    // subject leaves out the lines of the loop's other round. The actor is null since no signed-in
    // user did this.
    EXPECT_EQ(countRows(file(),
                        "SELECT count(*) FROM audit_log WHERE actor IS NULL AND action IN "
                        "('claim.withdraw', 'redemption.undo') AND subject IN ('claim ' || (SELECT id FROM "
                        "claims WHERE uid = " +
                            uid +
                            "), 'redemption ' || (SELECT id FROM redemptions "
                            "WHERE uid = " +
                            uid + "))"),
              2);
  }
  EXPECT_EQ(countRows(file(), "SELECT stock FROM rewards"), 2) << "each item back on the shelf";
}

TEST_F(AdminUsers, RenameDeactivateAndReactivateAreAuditedAndRefuseWhatThePageRefuses) {
  ASSERT_EQ(admin({"user", "add", "alice"}, "alice-pw\n").status, 0);
  ASSERT_EQ(admin({"user", "add", "bob"}, "bob-pw\n").status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Run in order on one file: the second case needs the name that the first one gave. "BOB" is
  // refused because bob exists, whatever the capitals. An empty new name is a refused value with
  // status 1, a missing one a usage error with status 2.
  const Case cases[] = {
      {{"user", "rename", "alice", "Alicia \"Al\""}, 0},
      {{"user", "rename", "Alicia \"Al\"", "BOB"}, 1},
      {{"user", "rename", "nobody", "x"}, 1},
      {{"user", "rename", "bob", ""}, 1},
      {{"user", "rename", "bob"}, 2},
      {{"user", "deactivate", "bob"}, 0},
      {{"user", "deactivate", "nobody"}, 1},
      {{"user", "reactivate", "bob"}, 0},
      {{"user", "deactivate", "bob"}, 0},
  };
  for (const Case& c : cases) {
    const RunResult r = admin(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.args[2] << ": " << r.err;
  }
  EXPECT_TRUE(user("Alicia \"Al\""));
  // Bob is deactivated, reactivated and deactivated again, so he ends inactive, and he is the only
  // one.
  EXPECT_EQ(countRows(file(), "SELECT count(*) FROM person_settings WHERE active = 0"), 1);
  // One rename, two deactivations and one reactivation succeeded, which makes four lines; the
  // refused commands must add none.
  EXPECT_EQ(countRows(file(),
                      "SELECT count(*) FROM audit_log WHERE actor IS NULL AND action IN "
                      "('user.rename', 'user.deactivate', 'user.reactivate')"),
            4);
  EXPECT_EQ(
      countRows(file(),
                R"(SELECT count(*) FROM audit_log WHERE detail = '{"from":"alice","to":"Alicia \"Al\""}')"),
      1);
  // A file of version 0 has nowhere to keep who is deactivated.
  runSql(file(), "DROP TABLE person_settings; PRAGMA user_version = 0;");
  // With the table gone and the version back at 0, the command must point to the migration instead
  // of failing on a bare SQL error.
  const RunResult old = admin({"user", "deactivate", "bob"});
  EXPECT_EQ(old.status, 1);
  EXPECT_NE(old.err.find("tally-admin migrate"), std::string::npos) << old.err;
}

TEST_F(AdminUsers, ListShowsNamesUidsAndRolesButNoPasswords) {
  ASSERT_EQ(admin({"user", "add", "alice", "--role", "admin"}, "Secret-A\n").status, 0);
  ASSERT_EQ(admin({"user", "add", "bob"}, "Secret-B\n").status, 0);
  // Carol's password is plain text, which `user add` would have hashed. A list that printed the
  // password column would show it readably.
  runSql(file(), "INSERT INTO users VALUES ('carol', 'Plain-C', 7, 'member');");
  const RunResult listed = admin({"user", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "NAME      UID  ROLE\n"
            "alice       1  admin\n"
            "bob         2  member\n"
            "carol       7  member\n");
  // Looks for the stored texts: two hashes and one plain password. None is empty here, which
  // matters because find would report an empty text at position 0.
  for (const StoredUser& u : stored()) EXPECT_EQ(listed.out.find(u.password), std::string::npos);
}

// An empty password of an older file lets anyone in as that person: the
// list says so on their row, and the service at each start.
TEST_F(AdminUsers, ThoseWithNoPasswordAreMarkedInTheListAndAtStart) {
  ASSERT_EQ(admin({"user", "add", "alice"}, "Secret-A\n").status, 0);
  // Raw SQL is needed because `user add` refuses an empty password.
  runSql(file(), "INSERT INTO users VALUES ('bob', '', 7, 'member'), ('carol', '', 8, 'admin');");
  const RunResult listed = admin({"user", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "NAME      UID  ROLE\n"
            "alice       1  member\n"
            "bob         7  member  (no password: anyone signs in as them without one)\n"
            "carol       8  admin  (no password: anyone signs in as them without one)\n"
            "2 people have no password; set one with: tally-admin user passwd NAME\n");

  // Comes before the copy, because it makes the database directory that the copy goes into. The
  // data.db it puts there is then replaced by this test's file, hence overwrite_existing.
  makeWorkdir(dir_ / "service");
  std::filesystem::copy_file(file(), dir_ / "service/database/data.db",
                             std::filesystem::copy_options::overwrite_existing);
  // The constructor returns once the service has said where it listens, so the test reads the
  // start-up warning straight away.
  ServerProcess service(dir_ / "service");
  EXPECT_NE(service.err().find("tally: [WARNING] 2 people have no password in"), std::string::npos)
      << service.err();
  // The body has no password field at all, and the login must still succeed for bob.
  EXPECT_EQ(request(service.port(), "POST", "/login", R"({"name":"bob"})").status, 200)
      << "the design lets them in, and so it stays";
}

TEST_F(AdminUsers, UpgradeHashesEveryPlainPasswordAndLeavesHashesAlone) {
  ASSERT_EQ(admin({"user", "add", "alice"}, "hashed already\n").status, 0);
  const std::string aliceHash = user("alice")->password;
  // Carol's empty password counts as plain text too, so with bob and dave the command must report
  // three. Dave's ends in a blank, which would be lost if the value were trimmed before hashing.
  runSql(file(),
         "INSERT INTO users VALUES ('bob', 'Plain-B', 2, 'member'), ('carol', '', 3, 'member'),"
         " ('dave', 'Plain-D with spaces ', 4, 'admin');");

  const RunResult upgraded = admin({"user", "upgrade-passwords"});
  ASSERT_EQ(upgraded.status, 0) << upgraded.err;
  EXPECT_EQ(upgraded.out, "hashed 3 plain-text passwords\n");
  EXPECT_EQ(upgraded.out.find("Plain-"), std::string::npos);

  // A hash that was hashed again would no longer match alice's password, so her text must be
  // unchanged.
  EXPECT_EQ(user("alice")->password, aliceHash);
  struct Case {
    const char* name;
    const char* password;
  };
  for (const Case& c : {Case{"bob", "Plain-B"}, Case{"carol", ""}, Case{"dave", "Plain-D with spaces "}}) {
    SCOPED_TRACE(c.name);
    const std::string hash = user(c.name)->password;
    EXPECT_TRUE(auth::isPasswordHash(hash)) << hash;
    EXPECT_TRUE(auth::verifyHash(hash, c.password));
  }
  // A second run finds nothing left to do and says so with status 0, so the command can be
  // repeated without harm to the hashes it made.
  const RunResult again = admin({"user", "upgrade-passwords"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "every password is hashed already\n");
}

TEST(AdminWithoutDatabase, UserCommandsNeedTheFileAndMakeNone) {
  TempDir dir;
  // No `--database` is given, so the commands look for the default file below the working
  // directory. A usable password is on standard input, which leaves the absent file as the reason
  // for the refusal.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"user", "list"}, {"user", "add", "alice"}, {"user", "upgrade-passwords"}}) {
    SCOPED_TRACE(args.back());
    const RunResult r = runAdmin(dir.path(), args, "pw-4711\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
  }
  // Opening a SQLite file can create it, so the test makes sure that the failed commands left not
  // even its directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "database"));
}

TEST(AdminInit, DemoMakesAnAdminWhosePasswordIsPrintedOnce) {
  TempDir dir;
  const RunResult made = runAdmin(dir.path(), {"init", "--demo"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::smatch m;
  // The capture takes the unbroken run of characters between "password: " and the line break.
  ASSERT_TRUE(
      std::regex_search(made.out, m, std::regex("user \"demo\" \\(role \"admin\"\\), password: (\\S+)\n")))
      << made.out;
  const std::string password = m[1];
  EXPECT_GE(password.size(), 16u);

  store::Database db(store::Options{(dir / "database/data.db").string(), store::kBusyTimeoutMs, 1});
  store::Rows rows = db.query("SELECT * FROM users");
  // There must be exactly one user: this call finds the row, and the last `next` below finds no
  // other.
  ASSERT_TRUE(rows.next());
  StoredUser demo;
  rows.scan(demo.name, demo.password, demo.uid, demo.role);
  EXPECT_EQ(demo.name, "demo");
  EXPECT_EQ(demo.role, "admin");
  // The printed password is the one that signs in, while the file holds only its hash.
  EXPECT_TRUE(auth::verifyHash(demo.password, password));
  EXPECT_FALSE(rows.next());

  // A second directory is needed, since `init` refuses a file that exists already.
  TempDir other;
  const RunResult second = runAdmin(other.path(), {"init", "--demo"});
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.out.find(password), std::string::npos) << "each demo gets its own password";
}

}  // namespace
}  // namespace tally::testing
