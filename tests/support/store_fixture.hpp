#pragma once

#include "store/database.hpp"
#include "store/error.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace tally::testing {

// A fresh database file per test and a handle on it.
class StoreTest : public ::testing::Test {
 protected:
  explicit StoreTest(store::Options options = {}) : db_(withPath(std::move(options), dir_ / "data.db")) {}

  void sql(const std::string& script) const { runSql(path(), script); }
  std::filesystem::path path() const { return dir_ / "data.db"; }

  std::int64_t count(const std::string& table) {
    std::int64_t n = -1;
    db_.prepare("SELECT count(*) FROM " + table).queryOne({}).scan(n);
    return n;
  }

  TempDir dir_;
  store::Database db_;

 private:
  static store::Options withPath(store::Options options, const std::filesystem::path& path) {
    options.path = path.string();
    return options;
  }
};

// The Error that `run` throws, or nothing when it throws none.
template <class Run>
std::optional<store::Error> caught(Run&& run) {
  try {
    std::forward<Run>(run)();
  } catch (const store::Error& error) {
    return error;
  }
  return std::nullopt;
}

// The text of the Error that `run` throws, or "" when it throws none.
template <class Run>
std::string errorOf(Run&& run) {
  try {
    std::forward<Run>(run)();
  } catch (const store::Error& error) {
    return error.what();
  }
  return "";
}

template <class Run>
int codeOf(Run&& run) {
  try {
    std::forward<Run>(run)();
  } catch (const store::Error& error) {
    return error.code();
  }
  return -1;
}

}  // namespace tally::testing
