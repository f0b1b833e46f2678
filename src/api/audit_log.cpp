/*
 * Serves the audit log to admins, newest first, in pages chained by id. The query string becomes a
 * PageWanted or a 400, one SELECT reads the rows below `before`, and the reply carries the id from
 * which the next page goes on. Paging by id rather than by offset keeps later pages steady while
 * new lines are added on top.
 */
#include "api/audit_log.hpp"

#include "api/steps.hpp"
#include "auth/session_step.hpp"
#include "http/query.hpp"
#include "record/record.hpp"
#include "store/query.hpp"
#include "web/empty_reply.hpp"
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

struct auditEntry {
  std::int64_t ID = 0;
  std::string Time;
  std::int64_t Actor = 0;
  std::string ActorName;
  std::string Action;
  std::string Subject;
  std::string Detail;

  static constexpr auto fields() {
    return std::tuple{record::field("id", &auditEntry::ID),           record::field("time", &auditEntry::Time),
                      record::field("actor", &auditEntry::Actor),     record::field("actorName", &auditEntry::ActorName),
                      record::field("action", &auditEntry::Action),   record::field("subject", &auditEntry::Subject),
                      record::field("detail", &auditEntry::Detail)};
  }
};

struct auditPage {
  std::vector<auditEntry> Entries;
  std::int64_t Next = 0;
  static constexpr auto fields() {
    return std::tuple{record::field("entries", &auditPage::Entries), record::field("next", &auditPage::Next)};
  }
};

struct PageWanted {
  std::int64_t before = 0;  // 0: from the newest
  std::int64_t limit = kDefaultPage;
};

// The whole text has to be a number of at least 1: "", "12x", "0", "-3" and a value too large for
// 64 bits all give nothing.
std::optional<std::int64_t> positive(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// Unknown parameters are ignored, and of a repeated one the last value counts, though each must be
// valid. A limit of 200 passes; 201 is refused, not clamped.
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
  store::Rows rows = store::Query(
      db,
      "SELECT audit_log.id, audit_log.time, COALESCE(audit_log.actor, 0), "
      "COALESCE(users.name, CASE WHEN audit_log.actor IS NULL THEN 'tally-admin' ELSE '' END), "
      "audit_log.action, audit_log.subject, audit_log.detail FROM audit_log "
      "LEFT JOIN users ON users.uid = audit_log.actor WHERE (? = 0 OR audit_log.id < ?) "
      "ORDER BY audit_log.id DESC LIMIT ?",
      arguments);
  auto entries = readAll<auditEntry>(c, rows);
  if (!entries) return;
  auditPage page;
  // With a limit of 50, a 51st row proves that more follow. It is dropped, and `next` is the id of
  // the 50th, so the next page's `id <` starts at the dropped row. As the limit is at least 1,
  // back() has a row after the pop.
  if (static_cast<std::int64_t>(entries->size()) > wanted->limit) {
    entries->pop_back();
    page.Next = entries->back().ID;
  }
  page.Entries = std::move(*entries);
  web::Reply(c, 200, page);
}

}  // namespace tally::api
