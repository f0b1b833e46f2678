#pragma once

#include "api/common/list_page.hpp"
#include "ledger/history_filter.hpp"
#include "store/database.hpp"
#include "store/schema_versions.hpp"
#include "web/context.hpp"

namespace tally::api {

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
void answerHistoryPage(web::Context& c, store::Database& db, const ledger::HistoryFilter& filter,
                       const ledger::HistoryPage& page);

}  // namespace tally::api
