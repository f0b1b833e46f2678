/*
 * Gives tests what they need on disk: temporary directories, SQLite files made by script or
 * damaged on purpose, plain files written and read whole, and time texts that mark a write. The
 * functions share no state; a test ties them together by the paths it passes, and files placed
 * below a TempDir go when that object does.
 */
#include "support/test_support.hpp"

#include "store/connection.hpp"
#include "store/database.hpp"
#include "store/defaults.hpp"
#include "store/schema.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tally::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tally-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failed removal there instead of throwing out of a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string versionZeroTables() { return std::string(store::baseSchema()); }

void damageFirstPage(const std::filesystem::path& path, const std::string& object) {
  std::int64_t page = 0;
  std::int64_t size = 0;
  {
    // The block closes this handle before the raw write below.
    store::Database db(store::Options{path.string(), store::kBusyTimeoutMs, 1});
    db.prepare("SELECT rootpage FROM sqlite_master WHERE name = ?").queryOne({object}).scan(page);
    db.prepare("PRAGMA page_size").queryOne({}).scan(size);
  }
  // Page 1 holds SQLite's file header and schema table; a view or trigger has root page 0.
  if (page < 2) throw std::runtime_error("no page of its own: " + object);
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  // Pages count from 1: with 4096-byte pages, page 3 starts at byte 8192.
  out.seekp((page - 1) * size);
  const std::string garbage(static_cast<std::size_t>(size), '\xab');
  out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

std::string markerTime(int group, long long n) {
  using namespace std::chrono;
  // Group 5 with n = 90061001 gives 2005-01-02T01:01:01.001Z; 2^31 milliseconds are under 25 days,
  // so the year holds.
  const sys_time<milliseconds> at = sys_days{year{2000 + group} / January / 1} + milliseconds(n);
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{at - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lld.%03lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()),
                static_cast<long long>(clock.subseconds().count()));
  return text;
}

std::string markerGroupPrefix(int group) { return std::to_string(2000 + group) + "-"; }

void runSql(const std::filesystem::path& path, const std::string& sql) {
  store::Connection connection(path.string(), store::kBusyTimeoutMs);
  connection.exec(sql);
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened reads as "", like an empty one.
  text << in.rdbuf();
  return text.str();
}

}  // namespace tally::testing
