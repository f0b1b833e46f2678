#pragma once

#include "api/account/login.hpp"
#include "auth/session_step.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "support/api_call.hpp"
#include "support/session_call.hpp"
#include "support/table_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tally::testing {

// A file at the newest schema holding a small household, for the tests of
// the management routes: "tester" (uid 1, admin; the fixture's sessions are
// theirs), "robin" (uid 2, member, one completion of "Dishes") and "sam"
// (uid 3, admin); the activities "Dishes" (1, 5 points) and "Bins" (2, 3).
class ManageTest : public TableTest {
 protected:
  void SetUp() override {
    store::Connection connection(file().string(), store::kBusyTimeoutMs);
    store::createNewestSchema(connection,
                              "INSERT INTO users VALUES ('tester', '" + hashed("tester pw") +
                                  "', 1, 'admin');"
                                  "INSERT INTO users VALUES ('robin', '" +
                                  hashed("robin pw") +
                                  "', 2, 'member');"
                                  "INSERT INTO users VALUES ('sam', '" +
                                  hashed("sam pw") +
                                  "', 3, 'admin');"
                                  "INSERT INTO activities VALUES (1, 'Dishes', 5), (2, 'Bins', 3);"
                                  "INSERT INTO history VALUES (2, 1, '2026-12-01T08:00:00.000Z', 5);");
  }

  static std::string hashed(const std::string& password) {
    return auth::hashPassword(password, auth::cheapestCostForTesting());
  }

  // `handler` behind the session step, as the route table wires it.
  ApiHandler routed(std::function<void(web::Context&, store::Database&)> handler) {
    return throughSessionStep(sessions_, std::move(handler));
  }

  Answer post(const ApiHandler& handler, const std::string& body, const std::vector<http::Header>& headers) {
    return callApi(handler, db_, "POST", body, headers);
  }
  Answer get(const ApiHandler& handler, const std::string& target, const std::vector<http::Header>& headers) {
    return callApi(handler, db_, "GET", "", headers, target);
  }

  // The session cookie of a fresh session of `uid`, as request headers
  // (which view the text the fixture keeps).
  std::vector<http::Header> sessionOf(std::int64_t uid, const std::string& name, const std::string& role,
                                      const std::string& device = {}) {
    const std::lock_guard lock(cookiesMutex_);
    cookies_.push_back("tally_session=" + sessions_.start({uid, name, role}, device));
    return {{"Cookie", cookies_.back()}};
  }

  std::int64_t number(const std::string& sql) {
    std::int64_t n = -1;
    store::Rows r = db_.query(sql);
    if (r.next()) r.scan(n);
    return n;
  }
  std::string text(const std::string& sql) {
    const std::vector<std::string> rows = textRows(sql);
    return rows.empty() ? std::string("<none>") : rows.front();
  }
  // Everything a refused change must leave as it was, as one text.
  std::string snapshot() {
    std::string all;
    for (const char* sql :
         {"SELECT group_concat(uid || name || role || password, ',') FROM users",
          "SELECT group_concat(id || name || points, ',') FROM activities",
          "SELECT group_concat(uid || taskid || time || pointsGained, ',') FROM history",
          "SELECT count(*) FROM audit_log", "SELECT count(*) FROM activity_settings",
          "SELECT count(*) FROM person_settings", "SELECT count(*) FROM bonus_reasons",
          "SELECT count(*) FROM activity_suggestions", "SELECT count(*) FROM sign_in_links"}) {
      all += text(sql) + "|";
    }
    return all;
  }

 private:
  std::mutex cookiesMutex_;
  std::deque<std::string> cookies_;
};

}  // namespace tally::testing
