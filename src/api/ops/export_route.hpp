#pragma once

#include "api/history/history_stream.hpp"
#include "ledger/export.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace tally::api {

// The export's query parameters: "format" (csv or json, csv when absent),
// "what" (history, users or activities, for CSV; history when absent) and
// "uid", "from", "to" as /getHistory takes them. Gives nothing when one of
// them is malformed, repeated or names what is not there.
std::optional<ledger::ExportRequest> parseExportRequest(std::string_view query);

// GET /export: the export as a file to download, for admins. 401 with no
// body without a live session, 403 with no body for a member, 400 with no
// body for malformed parameters; else 200 with the CSV (text/csv) or JSON,
// "Content-Disposition: attachment" naming a file of today's date. Throws
// store::Error (recovery answers 500) when the database cannot be read.
// The history's rows (CSV, or the JSON document's last list) are made and
// sent in batches of `batchRows`, in rowid order, as /getHistory's are (see
// answerRows): a failure past the first batch cuts the reply. Goes behind
// the session step (see behindSession).
void exportData(web::Context& c, store::Database& db, std::size_t batchRows = kHistoryBatchRows);

}  // namespace tally::api
