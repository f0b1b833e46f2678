/*
 * Tells monitors whether the database can be used. getHealth runs a HealthCheck, which calls its
 * probe and turns an exception into the state "failing"; probeDatabase is such a probe and goes
 * from the cheapest test to the deepest. The state of the last check is shared between threads and
 * serves only to decide what is logged, never the answer.
 */
#include "api/ops/health.hpp"

#include "record/record.hpp"
#include "store/schema.hpp"
#include "store/schema_check.hpp"
#include "web/json_exchange.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace tally::api {
namespace {

struct HealthReply {
  std::string status;

  static constexpr auto fields() { return std::tuple{record::field("status", &HealthReply::status)}; }
};

}  // namespace

HealthCheck::HealthCheck(std::function<void()> probe, std::function<void(std::string_view)> log)
    : probe_(std::move(probe)), log_(std::move(log)) {}

bool HealthCheck::check() {
  std::string failure;
  try {
    probe_();
  } catch (const std::exception& e) {
    failure = e.what();
    // An empty `failure` means success below, so an exception without a message needs some text to
    // count as a failure.
    if (failure.empty()) failure = "unknown error";
  }
  const State now = failure.empty() ? State::working : State::failing;
  State before;
  {
    // The lock covers only the exchange, so a slow probe or log holds up no other check. Of
    // overlapping checks, just one sees the old state and logs the change.
    const base::MutexLock lock(mutex_);
    before = std::exchange(state_, now);
  }
  // Outcomes fail, fail, work, work log two lines: one at the first failure, one at the first
  // success after it.
  if (now == State::failing && before != State::failing) {
    log_(fmt::format("health: database read failed: {}\n", failure));
  } else if (now == State::working && before == State::failing) {
    log_("health: database read works again\n");
  }
  return now == State::working;
}

void probeDatabase(store::Database& db, const std::string& path) {
  // SQLite would make an empty file, which `tally-admin init` then refuses.
  std::error_code ec;
  // With `ec`, an error while looking does not throw but gives false, so it is reported as a
  // missing file too.
  if (!std::filesystem::exists(path, ec)) throw std::runtime_error(fmt::format("{} does not exist", path));
  store::ConnectionPool::Lease lease = db.pool().acquire();
  store::Connection& connection = *lease;
  const int version = store::readSchemaVersion(connection);
  if (version < 0 || version > store::latestSchemaVersion()) {
    throw std::runtime_error(
        fmt::format("{} has schema version {}, which this program does not know", path, version));
  }
  std::vector<store::SchemaDifference> missing = store::compareSchema(connection, version);
  std::erase_if(missing, [](const store::SchemaDifference& d) {
    return d.kind == store::SchemaDifference::Kind::extra;
  });
  if (!missing.empty()) {
    throw std::runtime_error(fmt::format("{} does not hold the schema of its version {}: {}", path, version,
                                         store::describeDifferences(missing)));
  }
  // Comes last because it reads the tables that the comparison has just found to be there.
  store::readTablesOf(connection, version);
}

void getHealth(web::Context& c, HealthCheck& check) {
  if (check.check()) {
    web::Reply(c, 200, HealthReply{"ok"});
  } else {
    web::Reply(c, 503, HealthReply{"failing"});
  }
}

}  // namespace tally::api
