// The files of a database hold password hashes: whatever the umask, the
// ones tally-admin makes, and those SQLite makes beside them, are the
// owner's alone (0600), or also the folder's group's (0640) in a folder
// closed to others and open to its group, as the package makes its own.

#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/connection.hpp"
#include "store/defaults.hpp"
#include "store/schema.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tally::testing {
namespace {

namespace fs = std::filesystem;

struct Facts {
  mode_t mode = 0;
  gid_t group = 0;
};

Facts factsOf(const fs::path& path) {
  struct stat s {};
  EXPECT_EQ(::stat(path.c_str(), &s), 0) << path;
  return {s.st_mode & 07777, s.st_gid};
}

// The umask of a careless shell, for the test and the commands it runs.
class FileModes : public ::testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override { previous_ = ::umask(022); }
  void TearDown() override { ::umask(previous_); }

  mode_t previous_ = 0;
};

TEST_P(FileModes, EveryFileOfTheDatabaseIsPrivateWhateverTheUmask) {
  const mode_t folderMode = GetParam();
  const mode_t wanted = folderMode == 0750 ? 0640 : 0600;
  TempDir dir;
  const fs::path folder = dir / "state";
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), folderMode), 0);
  const fs::path db = folder / "data.db";
  const auto admin = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all{"--database", db.string()};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = runAdmin(folder, all);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
  };

  admin({"init"});
  EXPECT_EQ(factsOf(db).mode, wanted) << "init";
  admin({"backup", (folder / "copy.db").string()});
  EXPECT_EQ(factsOf(folder / "copy.db").mode, wanted) << "backup";
  admin({"restore", (folder / "copy.db").string()});
  EXPECT_EQ(factsOf(db).mode, wanted) << "the restored file";

  // An older file, as the first Tally made it, with the umask's mode.
  const fs::path old = folder / "old.db";
  runSql(old, std::string(store::baseSchema()));
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  const RunResult migrated = runAdmin(folder, {"--database", old.string(), "migrate"});
  ASSERT_EQ(migrated.status, 0) << migrated.err;

  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("data.db.before-restore-") || name.starts_with("old.db.v0-"))
      made.push_back(entry.path());
  }
  ASSERT_EQ(made.size(), 2u);
  for (const fs::path& file : made) EXPECT_EQ(factsOf(file).mode, wanted) << file;

  // SQLite's own files beside the database take its mode.
  store::Connection writer(db.string(), store::kBusyTimeoutMs);
  writer.exec("PRAGMA journal_mode = WAL; INSERT INTO activities (name, points) VALUES ('Dishes', 5);");
  for (const char* beside : {"-wal", "-shm"}) EXPECT_EQ(factsOf(db.string() + beside).mode, wanted) << beside;
  for (const fs::path& file : {db, fs::path(db.string() + "-wal")}) {
    EXPECT_EQ(factsOf(file).group, factsOf(folder).group) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FileModes, ::testing::Values(mode_t{0755}, mode_t{0750}, mode_t{0700}), [](const auto& info) {
      return "folder" + std::to_string(info.param == 0755 ? 755 : info.param == 0750 ? 750 : 700);
    });

}  // namespace
}  // namespace tally::testing
