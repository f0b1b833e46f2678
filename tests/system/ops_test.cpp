// GET /healthz and GET /metrics on the real binary; the exposition is read
// by the Prometheus client library's own parser (tests/system/parse_exposition.py).

#include "support/http_client.hpp"
#include "support/reliability.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/database.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

// What the parser understood: each family's type, and each sample's value
// by its name and sorted labels ("name{a=\"1\",b=\"2\"}").
struct Parsed {
  // Stays -1 if the parser could not be started. Otherwise it is the wait status from pclose, not
  // the bare exit code: 0 means success, while an exit with 1 shows as 256 on Linux.
  int status = -1;
  // What the parser wrote to standard error, shown when a test fails.
  std::string complaint;
  std::map<std::string, std::string> types;
  // A sample without labels still has the braces in its key, as in "tally_sessions_live{}".
  std::map<std::string, double> samples;
};

// Hands the text to the Python parser through a file and reads back one line for each family or
// sample. The parser's errors go to a second file so that they do not mix with these lines. Both
// files disappear with the temporary directory on return.
Parsed parseExposition(const std::string& text) {
  TempDir dir;
  { std::ofstream(dir / "exposition") << text; }
  // Debian's interpreter, which has Debian's python3-prometheus-client.
  const std::string command = "/usr/bin/python3 " + std::string(TALLY_SOURCE_DIR) +
                              "/tests/system/parse_exposition.py < " + (dir / "exposition").string() +
                              " 2> " + (dir / "complaint").string();
  Parsed parsed;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return parsed;
  std::string output;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  // pclose waits for the parser to end, so the file of complaints is complete when it is read
  // next. The pipe has been read to its end before, which keeps the parser from blocking on a full
  // one.
  parsed.status = ::pclose(pipe);
  std::ifstream complaint(dir / "complaint");
  parsed.complaint.assign(std::istreambuf_iterator<char>(complaint), {});
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Fields are split at white space: "sample tally_sessions_live {} 1" is stored as
    // "tally_sessions_live{}" with the value 1. A label value with a space in it would be split in
    // two, so the labels looked up here have none.
    std::istringstream fields(line);
    std::string kind, name, second, value;
    fields >> kind >> name >> second;
    if (kind == "family") parsed.types[name] = second;
    // A family line has three fields and a sample line four; a sample line without its value is
    // skipped rather than passed to stod, which would throw.
    if (kind == "sample" && fields >> value) parsed.samples[name + second] = std::stod(value);
  }
  return parsed;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search goes on one character after each match, so overlapping matches count as well: "aa"
  // is in "aaa" twice.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Sends a known set of requests first and then compares the counters with exact numbers, so a
// request added here changes the figures expected further down.
TEST(MetricsOverHttp, TheExpositionParsesAndCountsWhatWasAsked) {
  RunningService service(std::map<std::string, std::string>{{"TALLY_METRICS", "loopback"}});
  const std::string cookie = service.cookie();  // one login that works
  for (int i = 0; i < 3; ++i) ASSERT_EQ(request(service.port(), "GET", "/getTasks").status, 200);
  // Two unknown paths with different methods, which must end up in one series with method "*" and
  // route "none". Otherwise clients could create new series without end by making up paths.
  ASSERT_EQ(request(service.port(), "GET", "/nowhere").status, 404);
  ASSERT_EQ(request(service.port(), "DELETE", "/elsewhere").status, 404);
  ASSERT_EQ(request(service.port(), "GET", "/healthz").status, 200);
  ASSERT_EQ(request(service.port(), "POST", "/login", R"({"name":"tester","password":"wrong"})").status, 404);
  // The one write of this test, which is why the group commit histogram is expected to have
  // counted a single commit.
  ASSERT_EQ(request(service.port(), "POST", "/completeTask",
                    R"({"uid":)" + std::to_string(RunningService::kTesterUid) +
                        R"(,"tid":2,"time":"2026-12-01T08:00:00.000Z","pointsGained":3})",
                    {{"Cookie", cookie}})
                .status,
            200);
  // The log's writer writes the lines of the requests above a moment after
  // their replies: scraped until it counts them, the lines of the requests
  // before but for the health check's.
  HttpReply reply;
  Parsed parsed;
  const std::string written = "tally_log_lines_written_total{}";
  EXPECT_TRUE(eventually(
      [&] {
        reply = request(service.port(), "GET", "/metrics");
        parsed = parseExposition(reply.body);
        // The requests above make 1 + 3 + 2 + 1 + 1 = 8 lines: the login, the tasks, the unknown
        // paths, the failed login and the completion. More is accepted, since other lines may be
        // counted too. contains() comes before at(), which throws for a missing key.
        return parsed.status == 0 && parsed.samples.contains(written) && parsed.samples.at(written) >= 8;
      },
      10s))
      << reply.body;
  ASSERT_EQ(reply.status, 200);
  // The version names the Prometheus text format, and a scraper chooses its parser by this header.
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  ASSERT_EQ(parsed.status, 0) << parsed.complaint << "\n" << reply.body;

  // The parser reports a counter family without its "_total" ending, so the names here lack it
  // while the sample names below have it.
  const std::map<std::string, std::string> families{
      {"tally_http_requests", "counter"},
      {"tally_http_request_duration_seconds", "histogram"},
      {"tally_http_requests_in_flight", "gauge"},
      {"tally_http_in_place_retries", "counter"},
      {"tally_db_turn_wait_seconds", "histogram"},
      {"tally_db_busy_retries", "counter"},
      {"tally_group_commit_writes", "histogram"},
      {"tally_group_commit_seconds", "histogram"},
      {"tally_sessions_live", "gauge"},
      {"tally_login_failures", "counter"},
      {"tally_login_refusals", "counter"},
      {"tally_log_lines_written", "counter"},
      {"tally_log_lines_dropped", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"tally_build_info", "gauge"},
  };
  for (const auto& [name, type] : families) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(parsed.types.contains(name));
    EXPECT_EQ(parsed.types.at(name), type);
  }
  // Labels are in alphabetical order within each key, so "le" stands before "method". The "+Inf"
  // bucket holds every observation and therefore equals the histogram's count, 3 for the three
  // task lists. One wrong password is a failure but not yet a refusal, and one login without a
  // logout leaves one live session.
  const std::map<std::string, double> exact{
      {R"(tally_http_requests_total{method="GET",route="/getTasks",status="200"})", 3},
      {R"(tally_http_requests_total{method="*",route="none",status="404"})", 2},
      {R"(tally_http_requests_total{method="GET",route="/healthz",status="200"})", 1},
      {R"(tally_http_requests_total{method="POST",route="/login",status="404"})", 1},
      {R"(tally_http_requests_total{method="POST",route="/login",status="200"})", 1},
      {R"(tally_http_requests_total{method="POST",route="/completeTask",status="200"})", 1},
      {R"(tally_http_request_duration_seconds_count{method="GET",route="/getTasks"})", 3},
      {R"(tally_http_request_duration_seconds_bucket{le="+Inf",method="GET",route="/getTasks"})", 3},
      {R"(tally_http_requests_in_flight{})", 1},  // this scrape
      {R"(tally_login_failures_total{})", 1},
      {R"(tally_login_refusals_total{})", 0},
      {R"(tally_sessions_live{})", 1},
      {R"(tally_group_commit_writes_count{})", 1},
      {R"(tally_log_lines_dropped_total{})", 0},
  };
  for (const auto& [sample, value] : exact) {
    SCOPED_TRACE(sample);
    // Stops here with the whole exposition when a sample is missing, before at() would throw.
    ASSERT_TRUE(parsed.samples.contains(sample)) << reply.body;
    EXPECT_EQ(parsed.samples.at(sample), value);
  }
  // A rough lower bound of 1 MiB, enough to notice a value of zero or one given in the wrong unit,
  // such as pages.
  EXPECT_GT(parsed.samples.at("process_resident_memory_bytes{}"), 1 << 20);
  // Standard input, output and error make three, and the service must hold at least its listening
  // socket besides.
  EXPECT_GT(parsed.samples.at("process_open_fds{}"), 3);
  const std::regex version(R"(tally_build_info\{version="[^"]+"\})");
  std::size_t versions = 0;
  for (const auto& [sample, value] : parsed.samples) {
    // The version string itself is left open, but there must be exactly one such series and its
    // value must be 1.
    if (std::regex_match(sample, version)) {
      ++versions;
      EXPECT_EQ(value, 1);
    }
  }
  EXPECT_EQ(versions, 1u);
}

TEST(MetricsOverHttp, OffByDefaultAndRefusedToClientsNotListed) {
  struct Case {
    const char* setting;  // nullptr: unset
    int status;
    const char* body;
  };
  // The request comes from this machine. With metrics off the route looks like any unknown path
  // (404), while a list without this client's address gives 403 and an empty body. The last case
  // has no body to compare, as its exposition varies.
  for (const Case& c : {Case{nullptr, 404, "404 page not found"}, Case{"off", 404, "404 page not found"},
                        Case{"10.0.0.0/8, 192.168.0.0/16", 403, ""}, Case{"127.0.0.1", 200, nullptr}}) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    TempDir dir;
    makeWorkdir(dir.path());
    std::map<std::string, std::string> env;
    // For the unset case the variable is left out of the map altogether, which is not the same as
    // passing an empty value.
    if (c.setting) env["TALLY_METRICS"] = c.setting;
    ServerProcess server(dir.path(), env);
    const HttpReply reply = request(server.port(), "GET", "/metrics");
    EXPECT_EQ(reply.status, c.status);
    if (c.body) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // An unknown word, a list with an empty last entry, and a prefix length beyond the 32 bits of an
  // IPv4 address. Each must stop the start with status 2.
  for (const char* bad : {"yes", "loopback,", "10.0.0.0/40"}) {
    TempDir dir;
    makeWorkdir(dir.path());
    const RunResult run = runTally(dir.path(), {{"TALLY_METRICS", bad}}, 10s);
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_NE(run.err.find("TALLY_METRICS"), std::string::npos) << run.err;
  }
}

TEST(HealthOverHttp, AnswersByTheDatabaseAndLogsOnlyTheChanges) {
  RunningService service;
  const auto health = [&] { return request(service.port(), "GET", "/healthz"); };
  const HttpReply first = health();
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find(R"("status": "ok")"), std::string::npos) << first.body;

  const std::filesystem::path file = service.database();
  const std::filesystem::path aside = file.string() + ".aside";
  // A file that is already open stays usable on Linux after a rename, so the health check has to
  // notice that the path is gone rather than trust an open connection.
  std::filesystem::rename(file, aside);
  // Three failing checks and, further down, three working ones: the counts at the end expect one
  // log line for each change of state, not one for each check.
  for (int i = 0; i < 3; ++i) {
    const HttpReply failing = health();
    EXPECT_EQ(failing.status, 503);
    EXPECT_NE(failing.body.find(R"("status": "failing")"), std::string::npos) << failing.body;
  }
  std::filesystem::rename(aside, file);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(health().status, 200);

  // The recovery line is the last one expected, so the output is copied once it has arrived and
  // the earlier failure line can be counted in the same copy.
  ASSERT_TRUE(service.server().waitForOutput("health: database read works again", 2s));
  const std::string out = service.server().out();
  EXPECT_EQ(countOf(out, "health: database read failed: "), 1u) << out;
  EXPECT_NE(out.find("data.db does not exist"), std::string::npos) << out;
  EXPECT_EQ(countOf(out, "health: database read works again"), 1u) << out;
  EXPECT_EQ(countOf(out, "\"/healthz\""), 0u) << "a request line for the health check:\n" << out;
  EXPECT_FALSE(std::filesystem::exists(aside));
}

// A file the service starts on but whose writes would all fail: the check
// that monitors poll says so, and the log names what is wrong.
TEST(HealthOverHttp, FailsWhenATableTheRoutesNeedIsMissingOrDamaged) {
  // A way to damage the database before the service starts, the status /healthz must then give,
  // and the text the log must contain. The text is left empty for the whole file, where it is not
  // looked at.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    int status;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"a whole file", [](const auto&) {}, 200, ""},
      {"the history's first page damaged", [](const auto& f) { damageFirstPage(f, "history"); }, 503,
       "table \"history\": database disk image is malformed"},
      {"the totals' first page damaged", [](const auto& f) { damageFirstPage(f, "history_totals"); }, 503,
       "table \"history_totals\""},
      {"an index of the history damaged", [](const auto& f) { damageFirstPage(f, "history_by_user_time"); },
       503, "index \"history_by_user_time\""},
      {"four tables dropped",
       [](const auto& f) {
         // All four are missing, but the expected message names bonus_reasons, the first of them
         // in alphabetical order and the last one dropped.
         runSql(f,
                "DROP TABLE rewards; DROP TABLE claims; DROP TABLE redemptions; DROP TABLE bonus_reasons;");
       },
       503, "it has no table \"bonus_reasons\""},
      {"a trigger of the version dropped",
       [](const auto& f) { runSql(f, "DROP TRIGGER history_totals_insert;"); }, 503,
       "it has no trigger \"history_totals_insert\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument changes the prepared directory before the service runs on it, so the
    // damage is there from the first check on.
    RunningService service({},
                           [&c](const std::filesystem::path& dir) { c.prepare(dir / "database/data.db"); });
    EXPECT_EQ(request(service.port(), "GET", "/healthz").status, c.status);
    // A healthy file logs no failure, and waiting for one would run into the time limit.
    if (c.status == 200) continue;
    ASSERT_TRUE(service.server().waitForOutput("health: database read failed: ", 2s));
    // Looks for the exact table, index or trigger, so that a failure logged for some other reason
    // does not pass.
    EXPECT_NE(service.server().out().find(c.logged), std::string::npos) << service.server().out();
  }
}

}  // namespace
}  // namespace tally::testing
