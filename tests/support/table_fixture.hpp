#pragma once

#include "auth/sessions.hpp"
#include "store/database.hpp"
#include "support/test_support.hpp"
#include "web/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::testing {

// For the tests of one table's handlers: a database file of the test's own,
// and a member with uid 1 signed in, since the write routes need a session.
class TableTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "data.db"; }

  // The cookie of the signed-in member, as request headers.
  std::vector<http::Header> signedIn() const { return {{"Cookie", cookie_}}; }
  // The same user signed in with the admin role, for the routes only admins use.
  std::vector<http::Header> signedInAsAdmin() const { return {{"Cookie", adminCookie_}}; }

  // Every row of a query that gives one text column.
  std::vector<std::string> textRows(const std::string& sql) {
    std::vector<std::string> rows;
    store::Rows r = db_.query(sql);
    while (r.next()) {
      std::string row;
      r.scan(row);
      rows.push_back(row);
    }
    return rows;
  }

  TempDir dir_;
  store::Database db_{store::Options{(dir_ / "data.db").string(), store::kBusyTimeoutMs, 4}};
  auth::Sessions sessions_;
  std::string cookie_ = "tally_session=" + sessions_.start({1, "tester", "member"});
  std::string adminCookie_ = "tally_session=" + sessions_.start({1, "tester", "admin"});
};

}  // namespace tally::testing
