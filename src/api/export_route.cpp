#include "api/export_route.hpp"

#include "api/history_batches.hpp"
#include "api/history_stream.hpp"
#include "auth/session_step.hpp"
#include "json/render.hpp"
#include "base/set_once.hpp"
#include "http/query.hpp"
#include "web/empty_reply.hpp"

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tally::api {

namespace {

// Whether a piece that does not decode may be passed over: one whose name
// (raw, or decoded when it can be) is neither "format" nor "what".
bool foreign(std::string_view piece) {
  const std::string_view raw = piece.substr(0, piece.find('='));
  const auto name = http::parseQuery(raw);
  // Decoding the name alone is what catches "wh%61t=%zz": the value is malformed, but the name
  // decodes to "what", so the piece is not foreign and the whole query is refused.
  const std::string decoded = name && name->size() == 1 ? name->front().name : std::string(raw);
  return decoded != "format" && decoded != "what";
}

// The export's history rows with their names, as CSV lines.
class CsvRows final : public RowsText {
 public:
  explicit CsvRows(ExportNames names) : names_(std::move(names)) {}
  void row(std::string& out, const historyData& row) override { appendHistoryCsvRow(out, exportedRow(row, names_)); }
  void end(std::string&) override {}

 private:
  const ExportNames names_;
};

// The same as the JSON document's last list, and the line's end after it.
class JsonRows final : public RowsText {
 public:
  explicit JsonRows(ExportNames names) : names_(std::move(names)) {}
  void row(std::string& out, const historyData& row) override { pieces_.element(out, exportedRow(row, names_)); }
  void end(std::string& out) override {
    pieces_.end(out);
    out += "\n";
  }

 private:
  const ExportNames names_;
  json::JsonListPieces pieces_{"history"};
};

// The JSON document up to its history's list: the document without one,
// less its closing "null" and brace.
std::string jsonHead(const exportDocument& tables) {
  std::string head = json::renderJson(tables);
  constexpr std::string_view kEmptyEnd = "null\n}";
  head.resize(head.size() - kEmptyEnd.size());
  return head;
}

// The history's export, made and sent in batches (see answerRows); what
// the batches cannot walk is read and rendered whole, as before.
void answerHistoryExport(web::Context& c, store::Database& db, const ExportRequest& request, std::size_t batchRows) {
  const auto whole = [&] { c.write(renderExport(readExport(db, request), request)); };
  std::unique_ptr<HistoryWalk> walk;
  try {
    walk = request.filter.empty() ? walkAfter(std::nullopt) : walkFiltered(db, request.filter);
  } catch (const store::Error& e) {
    if (e.busy()) throw;
    whole();
    return;
  }
  exportDocument tables = readExportTables(db);
  ExportNames names = exportNames(tables);
  if (request.format == ExportFormat::json) {
    answerRows(c, db, std::move(walk), jsonHead(tables), std::make_unique<JsonRows>(std::move(names)), batchRows,
               whole);
  } else {
    answerRows(c, db, std::move(walk), historyCsvHeader(), std::make_unique<CsvRows>(std::move(names)), batchRows,
               whole);
  }
}

std::string today() {
  // Days are floored on the system clock, so the date is the UTC one and can differ from the local
  // date around midnight.
  return fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
}

}  // namespace

std::optional<ExportRequest> parseExportRequest(std::string_view query) {
  const std::optional<HistoryFilter> filter = parseHistoryFilter(query);
  if (!filter) return std::nullopt;
  ExportRequest request;
  request.filter = *filter;
  std::optional<ExportFormat> format;
  std::optional<ExportPart> part;
  // Parameters of other names are ignored, malformed ones included, as /getHistory does.
  for (const std::string_view piece : http::queryPieces(query)) {
    const auto parameters = http::parseQuery(piece);
    if (!parameters || parameters->size() != 1) {
      if (foreign(piece)) continue;
      return std::nullopt;
    }
    const http::QueryParameter& parameter = parameters->front();
    bool ok = true;
    if (parameter.name == "format") ok = base::setOnce(format, exportFormatNamed(parameter.value));
    if (parameter.name == "what") ok = base::setOnce(part, exportPartNamed(parameter.value));
    if (!ok) return std::nullopt;
  }
  // The defaults go in only after the loop, so that until then an absent parameter stays distinct
  // from one given with its default value.
  request.format = format.value_or(ExportFormat::csv);
  request.part = part.value_or(ExportPart::history);
  return request;
}

void exportData(web::Context& c, store::Database& db, std::size_t batchRows) {
  if (auth::requireAdmin(c) == nullptr) return;
  const std::optional<ExportRequest> request = parseExportRequest(c.request.query);
  if (!request) {
    web::answerWithoutBody(c, 400);
    return;
  }
  c.status(200);
  c.response.setHeader("Content-Type", request->format == ExportFormat::json ? "application/json; charset=utf-8"
                                                                            : "text/csv; charset=utf-8");
  c.response.setHeader("Content-Disposition",
                       fmt::format("attachment; filename=\"{}\"", exportFileName(*request, today())));
  if (request->format == ExportFormat::csv && request->part != ExportPart::history) {
    c.write(renderExport(readExport(db, *request), *request));
    return;
  }
  answerHistoryExport(c, db, *request, batchRows);
}

}  // namespace tally::api
