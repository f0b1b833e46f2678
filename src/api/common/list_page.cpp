/*
 * Reads a list's query string into a filter, a state and a page, and builds the SQL that fetches
 * that page newest first. parseListQuery stops at the first bad parameter, listConditions turns a
 * good query into conditions on the list's columns, and queryListPage adds the cursor's bound to
 * them. The cursor written from a page's last row comes back as "before", so the ORDER BY, the
 * bound and the cursor text must keep to the same columns.
 */
#include "api/common/list_page.hpp"

#include "base/set_once.hpp"
#include "http/query.hpp"
#include "store/query.hpp"

#include <algorithm>

namespace tally::api {
namespace {

// Takes one parameter into `wanted`; false when it is malformed or given twice.
bool take(ListQuery& wanted, std::optional<std::int64_t>& limit, const http::NamedParameter& p,
          std::span<const std::string_view> states) {
  if (!p.value) return false;
  const std::string& value = *p.value;
  if (p.name == "uid" || p.name == "from" || p.name == "to")
    return ledger::takeFilterParameter(wanted.filter, p.name, value);
  // The limit is gathered outside the page, because page.limit already holds its default of 50 and
  // could not show whether "limit" was given before.
  if (p.name == "limit") return base::setOnce(limit, ledger::parsePageRows(value));
  if (p.name == "before") return base::setOnce(wanted.page.before, ledger::parseHistoryCursor(value));
  // Only "state" gets this far, as parseListQuery asks for no names but those in kNames. An
  // unknown state becomes an empty optional and is refused.
  const bool known = std::find(states.begin(), states.end(), value) != states.end();
  return base::setOnce(wanted.state, known ? std::optional<std::string>(value) : std::nullopt);
}

std::string problemOf(const std::string& name, std::span<const std::string_view> states) {
  if (name == "uid") return "A person's uid, once: a whole number.";
  if (name == "from" || name == "to")
    return "A time, once: an ISO 8601 date or time, such as 2026-12-14T08:00Z.";
  if (name == "limit")
    return "How many rows, once: a whole number from 1 to " + std::to_string(ledger::kMostHistoryPageRows) +
           ".";
  if (name == "before") return "The cursor of a page, once, as its reply's Tally-Cursor header gave it.";
  std::string known;
  for (const std::string_view state : states) known += (known.empty() ? "" : ", ") + std::string(state);
  return "One state, once: " + known + ".";
}

}  // namespace

ParsedListQuery parseListQuery(std::string_view query, std::span<const std::string_view> states) {
  static constexpr std::string_view kNames[] = {"uid", "from", "to", "limit", "before", "state"};
  // "state" must stay last in kNames: a list without states takes the first five names, so take()
  // never meets it.
  const std::span<const std::string_view> names(kNames, states.empty() ? 5 : 6);
  ParsedListQuery parsed;
  std::optional<std::int64_t> limit;
  for (const http::NamedParameter& p : http::namedParameters(query, names)) {
    if (!take(parsed.query, limit, p, states)) {
      parsed.refusal = Refusal::ofField(p.name, problemOf(p.name, states));
      return parsed;
    }
  }
  if (limit) parsed.query.page.limit = *limit;
  return parsed;
}

store::Rows queryListPage(store::Database& db, const ListSource& source,
                          const std::vector<ledger::Condition>& conditions, const ledger::HistoryPage& page) {
  const bool timed = !source.orderTime.empty();
  // The key and the time come first because answerListPage scans them ahead of the record's
  // fields; '' holds the time's place in a list without one. The names from `source` go into the
  // SQL as they stand, so they must be the program's own text, while the request's values travel
  // as arguments.
  std::string sql = "SELECT " + std::string(source.key) + ", " +
                    (timed ? std::string(source.orderTime) : "''") + ", " + std::string(source.columns) +
                    " FROM " + std::string(source.from);
  std::vector<store::Argument> arguments;
  ledger::appendConditions(sql, arguments, " WHERE ", conditions);
  const std::string key(source.key);
  const std::string time(source.orderTime);
  if (page.before) {
    sql += conditions.empty() ? " WHERE " : " AND ";
    if (timed) {
      // The first bound alone lets an index on the time start at the cursor.
      sql += time + " <= ? AND (" + time + " < ? OR " + key + " < ?)";
      // The time is bound twice, once for each of its placeholders, after the arguments of the
      // conditions. With the cursor at 10:00 and key 7, the row (10:00, 4) and the row (09:00, 8)
      // follow, but (10:00, 9) does not.
      arguments.insert(arguments.end(), {page.before->time, page.before->time, page.before->rowid});
    } else {
      sql += key + " < ?";
      arguments.emplace_back(page.before->rowid);
    }
  }
  sql += " ORDER BY " + (timed ? time + " DESC, " : std::string()) + key + " DESC LIMIT ?";
  // A page of 50 asks for 51 rows; answerPageRows never sends the last one, but takes it as the
  // sign to set the cursor header.
  arguments.emplace_back(page.limit + 1);
  return store::query(db, sql, arguments);
}

std::vector<ledger::Condition> listConditions(const ListSource& source, const ListQuery& wanted) {
  std::vector<ledger::Condition> conditions = ledger::userConditions(wanted.filter, source.person);
  for (ledger::Condition& bound : ledger::timeConditions(wanted.filter, source.time))
    conditions.push_back(std::move(bound));
  if (wanted.state) conditions.push_back({std::string(source.state) + " = ?", *wanted.state});
  return conditions;
}

std::string listCursorText(const ListSource& source, std::int64_t key, const std::string& time) {
  // A list ordered by its key alone needs no time to start the next page.
  return ledger::historyCursorText({source.orderTime.empty() ? std::string() : time, key});
}

}  // namespace tally::api
