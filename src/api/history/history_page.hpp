#pragma once

#include "ledger/history_filter.hpp"
#include "store/schema_versions.hpp"
#include "store/database.hpp"
#include "web/context.hpp"
#include "web/json_exchange.hpp"

#include <string_view>

namespace tally::api {

// The reply header that carries the cursor of the next page.
inline constexpr std::string_view kHistoryCursorHeader = "Tally-Cursor";

// Answers a page from `rows`, which its query read newest first with one row
// more than page.limit, so that the extra row tells whether another page
// follows: 200 with the list record `List` of the first page.limit rows and,
// when more follow, the header kHistoryCursorHeader with cursorText() taken
// after the last one. scanRow(rows, row) reads the current row into `row`
// (and whatever cursorText needs), throwing store::Error for one that cannot
// be read, which answers 404 with the bare list read before it. Stepping
// that fails throws store::Error (recovery answers 500).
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

// Answers one page of GET /getHistory: the rows that `filter` keeps, newest
// first (by the time's text, then the later recorded first), at most
// page.limit of them, those after page.before. The reply is the same
// {"history": [...]} as the whole list's, each row with "recordedBy" beside
// its four fields: who wrote it when that was not its own person (an admin's
// completion for someone, the undoer of a reversal), from schema
// store::kRecordersVersion on, else 0. When rows follow, the header
// kHistoryCursorHeader holds the cursor to pass as "before" for them; the
// last page has none. A row added between two pages never shifts the next
// page: the cursor names a place in an order that rows already listed keep.
// 404 with the bare list read before a row that cannot be read; throws
// store::Error (recovery answers 500) when the query cannot run.
void answerHistoryPage(web::Context& c, store::Database& db, const ledger::HistoryFilter& filter, const ledger::HistoryPage& page);

}  // namespace tally::api
