/*
 * Answers one page of the audit log to an admin. The query string becomes a PageWanted, or a 400
 * when a value is malformed, and the page's rows are read with one extra to learn whether more
 * follow. The id given as "next" is what the client sends back as "before", so no state is kept
 * between pages.
 */
#include "api/manage/audit_log.hpp"

#include "api/manage/sql.hpp"

#include "api/common/refusals.hpp"
#include "api/common/steps.hpp"
#include "auth/session_step.hpp"
#include "http/query.hpp"
#include "record/record.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

namespace {

constexpr std::int64_t kDefaultPage = 50;
constexpr std::int64_t kLargestPage = 200;

struct AuditEntry {
  std::int64_t id = 0;
  std::string time;
  std::int64_t actor = 0;
  std::string actorName;
  std::string action;
  std::string subject;
  std::string detail;

  static constexpr auto fields() {
    return std::tuple{
        record::field("id", &AuditEntry::id),         record::field("time", &AuditEntry::time),
        record::field("actor", &AuditEntry::actor),   record::field("actorName", &AuditEntry::actorName),
        record::field("action", &AuditEntry::action), record::field("subject", &AuditEntry::subject),
        record::field("detail", &AuditEntry::detail)};
  }
};

struct AuditPage {
  std::vector<AuditEntry> entries;
  std::int64_t next = 0;
  static constexpr auto fields() {
    return std::tuple{record::field("entries", &AuditPage::entries), record::field("next", &AuditPage::next)};
  }
};

struct PageWanted {
  std::int64_t before = 0;  // 0: from the newest
  std::int64_t limit = kDefaultPage;
};

// The whole text must be a number of at least 1: "12a" leaves characters unread, "0" and "-3" are
// too small, an empty text has no digits, and a number too large for 64 bits gives an error.
std::optional<std::int64_t> positive(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// Other parameters are ignored, and of a repeated one the last value counts.
std::optional<PageWanted> pageWanted(std::string_view query) {
  const auto parameters = http::parseQuery(query);
  if (!parameters) return std::nullopt;
  PageWanted wanted;
  for (const http::QueryParameter& p : *parameters) {
    if (p.name != "before" && p.name != "limit") continue;
    const std::optional<std::int64_t> value = positive(p.value);
    if (!value) return std::nullopt;
    if (p.name == "before") wanted.before = *value;
    if (p.name == "limit") {
      // Too large a limit is refused rather than cut down: 200 passes, 201 gives 400.
      if (*value > kLargestPage) return std::nullopt;
      wanted.limit = *value;
    }
  }
  return wanted;
}

}  // namespace

void getAuditLog(web::Context& c, store::Database& db) {
  if (!auth::requireAdmin(c)) return;
  const std::optional<PageWanted> wanted = pageWanted(c.request.query);
  if (!wanted) return web::answerWithoutBody(c, 400);
  // One more than the page, to know whether another page follows.
  const store::Argument arguments[] = {wanted->before, wanted->before, wanted->limit + 1};
  store::Rows rows = store::query(db, manage_sql::kAuditPage, arguments);
  auto entries = readAll<AuditEntry>(c, rows);
  if (!entries) return;
  AuditPage page;
  if (static_cast<std::int64_t>(entries->size()) > wanted->limit) {
    // With a limit of 50, a 51st entry only shows that more follow. It is dropped, and the 50th
    // entry's id becomes "next", so the following page starts with the dropped one. As the limit
    // is at least 1, an entry is left for back(). Exactly 50 entries leave "next" at 0.
    entries->pop_back();
    page.next = entries->back().id;
  }
  page.entries = std::move(*entries);
  web::Reply(c, 200, page);
}

}  // namespace tally::api
