#pragma once

#include "api/common/form.hpp"
#include "ledger/filter_conditions.hpp"
#include "ledger/history_filter.hpp"
#include "ledger/record_scan.hpp"
#include "store/database.hpp"
#include "store/error.hpp"
#include "store/rows.hpp"
#include "web/context.hpp"
#include "web/json_exchange.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tally::api {

// The reply header that carries the cursor of the next page.
inline constexpr std::string_view kHistoryCursorHeader = "Tally-Cursor";

// Answers a page from `rows` (a list's or the history's), which its query
// read newest first with one row more than page.limit, so that the extra row
// tells whether another page follows: 200 with the list record `List` of the
// first page.limit rows and, when more follow, the header
// kHistoryCursorHeader with cursorText() taken after the last one. scanRow(rows, row) reads the current row
// into `row` (and whatever cursorText needs), throwing store::Error for one that cannot be read, which
// answers 404 with the bare list read before it. Stepping that fails throws store::Error (recovery answers
// 500).
template <class List, class ScanRow, class CursorText>
void answerPageRows(web::Context& c, store::Rows& rows, std::int64_t limit, ScanRow scanRow,
                    CursorText cursorText) {
  List reply;
  bool more = false;
  while (rows.next()) {
    if (static_cast<std::int64_t>(reply.Items.size()) == limit) {
      more = true;
      rows.close();
      break;
    }
    typename List::Element row;
    try {
      scanRow(rows, row);
    } catch (const store::Error& e) {
      rows.close();
      c.recordError({e.what(), {}, true});
      web::Reply(c, 404, reply.Items);
      return;
    }
    reply.Items.push_back(std::move(row));
  }
  if (const store::Error* failed = rows.error()) throw *failed;
  if (more) c.response.setHeader(kHistoryCursorHeader, cursorText());
  web::Reply(c, 200, reply);
}

// The lists that grow with use (redemptions, claims, suggestions, bonus
// reasons) are answered a page at a time, as the history's pages are: at
// most "limit" rows (1 to kMostHistoryPageRows), newest first, and when
// more follow, the cursor of the next page in the header
// kHistoryCursorHeader, which "before" hands back. Without "limit" a list
// answers its first page of kDefaultListRows rows, so that no caller can
// make one reply hold a table that has no end.

// The rows a list's page holds when its caller names no limit.
inline constexpr std::int64_t kDefaultListRows = 50;

// What a list's query string asks for: the filter of /getHistory ("uid",
// "from", "to", on the list's own person and time), one "state" for the
// lists that have them, and the page.
struct ListQuery {
  ledger::HistoryFilter filter;
  std::optional<std::string> state;
  ledger::HistoryPage page{kDefaultListRows, std::nullopt};
};

// The query, or the refusal (400 {"field", "message"}) naming the first
// parameter that is malformed, repeated or out of range: "uid" not a 64-bit
// integer, "from" or "to" not an ISO time, "limit" outside
// 1..kMostHistoryPageRows, "before" not a cursor, "state" not among
// `states`. A list whose `states` are empty ignores "state", as every list
// ignores parameters it does not know.
struct ParsedListQuery {
  ListQuery query;
  Refusal refusal;
};
ParsedListQuery parseListQuery(std::string_view query, std::span<const std::string_view> states = {});

// Where a list's rows come from, the order its pages keep, and the columns
// its filter reads.
struct ListSource {
  std::string_view columns;  // the record's columns, in its fields' order
  std::string_view from;     // the table, or tables joined
  std::string_view key;      // an integer column that tells every row apart
  // The text column that orders the rows before `key` (newest first, as the
  // history's pages); empty when the key alone orders them (an id that each
  // new row takes above every other).
  std::string_view orderTime = {};
  std::string_view person;      // the column "uid" keeps
  std::string_view time;        // the column "from" and "to" bound
  std::string_view state = {};  // the column "state" keeps; empty when the list has no states
};

// The page's query: `conditions` (the list's own and its filter's) and the
// rows after the cursor, the key and the time (or '') first, one row more
// than the page to tell whether another follows.
store::Rows queryListPage(store::Database& db, const ListSource& source,
                          const std::vector<ledger::Condition>& conditions, const ledger::HistoryPage& page);

// Where the next page starts, after the row of `key` and `time`.
std::string listCursorText(const ListSource& source, std::int64_t key, const std::string& time);

// Answers one page of the list record `List` (a record::ListOf): 200 with
// the rows, and the cursor header when more follow. A row that cannot be
// read answers 404 with the bare list read before it; a query that cannot
// run, or stepping that fails, throws store::Error (recovery answers 500).
template <class List>
void answerListPage(web::Context& c, store::Database& db, const ListSource& source,
                    const std::vector<ledger::Condition>& conditions, const ledger::HistoryPage& page) {
  using Row = typename List::Element;
  store::Rows rows = queryListPage(db, source, conditions, page);
  std::int64_t key = 0;
  std::string time;
  answerPageRows<List>(
      c, rows, page.limit,
      [&key, &time](store::Rows& r, Row& row) {
        std::apply(
            [&](const auto&... fields) {
              const std::array<store::Target, 2 + sizeof...(fields)> targets{
                  store::Target(&key), store::Target(&time), store::Target(&(row.*(fields.member)))...};
              r.scanInto(targets);
            },
            Row::fields());
      },
      [&] { return listCursorText(source, key, time); });
}

// The conditions of what `wanted` keeps, on the columns of `source`.
std::vector<ledger::Condition> listConditions(const ListSource& source, const ListQuery& wanted);

// A list's route after its session step: the page that the query asks for
// (answerListPage), among the rows `own` keeps (conditions of the list
// itself, such as "open ones only"), or the refusal of parseListQuery.
// `states` are those "state" may name (none when source.state is empty).
template <class List>
void answerList(web::Context& c, store::Database& db, const ListSource& source,
                std::span<const std::string_view> states = {}, std::vector<ledger::Condition> own = {}) {
  const ParsedListQuery parsed = parseListQuery(c.request.query, states);
  if (parsed.refusal) {
    c.recordError({"list: " + parsed.refusal.field + " refused", {}, false});
    answerRefusal(c, parsed.refusal);
    return;
  }
  for (ledger::Condition& condition : listConditions(source, parsed.query))
    own.push_back(std::move(condition));
  answerListPage<List>(c, db, source, own, parsed.query.page);
}

}  // namespace tally::api
