// The settings that say where the service and tally-admin find their files,
// against the real binaries: a service started anywhere serves the folders
// and the database they name.

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An installed layout: the templates, the scripts and the database each in
// a folder of its own, apart from the service's working directory, which
// holds nothing.
struct Installed {
  TempDir root;
  TempDir workdir;

  Installed() {
    const fs::path source(TALLY_SOURCE_DIR);
    fs::create_directories(root / "share");
    fs::copy(source / "html", root / "share/pages", fs::copy_options::recursive);
    fs::copy(source / "scripts", root / "share/js", fs::copy_options::recursive);
    fs::create_directories(root / "state");
    const RunResult made = runAdmin(workdir.path(), {"--database", database().string(), "init", "--demo"});
    if (made.status != 0) throw std::runtime_error("tally-admin init failed: " + made.err);
  }

  fs::path database() const { return root / "state/tally.db"; }

  std::map<std::string, std::string> env() const {
    return {{"TALLY_DATABASE", database().string()},
            {"TALLY_HTML_DIR", (root / "share/pages/").string()},
            {"TALLY_SCRIPTS_DIR", (root / "share/js").string()}};
  }
};

TEST(ServicePaths, TheServiceServesTheFoldersAndTheFileTheSettingsName) {
  Installed installed;
  ServerProcess server(installed.workdir.path(), installed.env());

  const HttpReply page = request(server.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(request(server.port(), "GET", "/scripts/tally.js").status, 200);
  const HttpReply tasks = request(server.port(), "GET", "/getTasks");
  EXPECT_EQ(tasks.status, 200);
  EXPECT_NE(tasks.body.find("Wash the dishes"), std::string::npos);
  // Nothing appears where a checkout would keep its files.
  EXPECT_TRUE(fs::is_empty(installed.workdir.path()));
}

TEST(ServicePaths, TheStartUpSchemaCheckReadsTheFileTheSettingNames) {
  Installed installed;
  // The working directory's own database would let it start.
  makeWorkdir(installed.workdir.path());
  runSql(installed.database(), fmt::format("PRAGMA user_version = {};", store::latestSchemaVersion() + 1));
  const RunResult r = runTally(installed.workdir.path(), installed.env(), 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(installed.database().string() + " has schema version"), std::string::npos) << r.err;
}

// --database wins over TALLY_DATABASE, which wins over ./database/data.db.
TEST(ServicePaths, TallyAdminTakesTheFlagThenTheSettingThenTheDefault) {
  struct Case {
    const char* name;
    bool setting;
    bool flag;
    const char* expected;
  };
  const Case cases[] = {
      {"neither", false, false, "database/data.db"},
      {"the setting", true, false, "from-setting.db"},
      {"both", true, true, "from-flag.db"},
      {"the flag", false, true, "from-flag.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "database");
    std::vector<std::string> args;
    if (c.flag) args = {"--database", (dir / "from-flag.db").string()};
    args.push_back("init");
    std::map<std::string, std::string> env;
    if (c.setting) env["TALLY_DATABASE"] = (dir / "from-setting.db").string();
    const RunResult r = runAdmin(dir.path(), args, "", env);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* file : {"database/data.db", "from-setting.db", "from-flag.db"}) {
      EXPECT_EQ(fs::exists(dir / file), std::string(file) == c.expected) << file;
    }
  }
}

TEST(ServicePaths, TallyAdminNamesTheMissingFileTheSettingNames) {
  TempDir dir;
  const std::string missing = (dir / "nowhere/tally.db").string();
  const RunResult r = runAdmin(dir.path(), {"user", "list"}, "", {{"TALLY_DATABASE", missing}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(missing + " does not exist"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tally::testing
