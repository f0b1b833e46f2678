#include "api/ops/export_route.hpp"

#include "api/common/refusals.hpp"
#include "api/history/history_batches.hpp"
#include "api/history/history_stream.hpp"
#include "auth/session_step.hpp"
#include "base/set_once.hpp"
#include "http/query.hpp"
#include "json/render.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
  const std::string decoded = name && name->size() == 1 ? name->front().name : std::string(raw);
  return decoded != "format" && decoded != "what";
}

// The export's history rows with their names, as CSV lines.
class CsvRows final : public RowsText {
 public:
  explicit CsvRows(ledger::ExportNames names) : names_(std::move(names)) {}
  void row(std::string& out, const ledger::Completion& row) override {
    ledger::appendHistoryCsvRow(out, ledger::exportedRow(row, names_));
  }
  void end(std::string&) override {}

 private:
  const ledger::ExportNames names_;
};

// The same as the JSON document's last list, and the line's end after it.
class JsonRows final : public RowsText {
 public:
  explicit JsonRows(ledger::ExportNames names) : names_(std::move(names)) {}
  void row(std::string& out, const ledger::Completion& row) override {
    pieces_.element(out, ledger::exportedRow(row, names_));
  }
  void end(std::string& out) override {
    pieces_.end(out);
    out += "\n";
  }

 private:
  const ledger::ExportNames names_;
  json::JsonListPieces pieces_{"history"};
};

// The JSON document up to its history's list: the document without one,
// less its closing "null" and brace.
std::string jsonHead(const ledger::ExportDocument& tables) {
  std::string head = json::renderJson(tables);
  constexpr std::string_view kEmptyEnd = "null\n}";
  head.resize(head.size() - kEmptyEnd.size());
  return head;
}

// The history's export, made and sent in batches (see answerRows); what
// the batches cannot walk (a view, a key column of its own) is read and
// rendered whole.
void answerHistoryExport(web::Context& c, store::Database& db, const ledger::ExportRequest& request,
                         std::size_t batchRows) {
  const auto whole = [&] { c.write(ledger::renderExport(ledger::readExport(db, request), request)); };
  std::unique_ptr<HistoryWalk> walk;
  try {
    walk = request.filter.empty() ? walkAfter(std::nullopt) : walkFiltered(db, request.filter);
  } catch (const store::Error& e) {
    if (e.busy()) throw;
    whole();
    return;
  }
  ledger::ExportDocument tables = ledger::readExportTables(db);
  ledger::ExportNames names = ledger::exportNames(tables);
  if (request.format == ledger::ExportFormat::json) {
    answerRows(c, db, std::move(walk), jsonHead(tables), std::make_unique<JsonRows>(std::move(names)),
               batchRows, whole);
  } else {
    answerRows(c, db, std::move(walk), ledger::historyCsvHeader(),
               std::make_unique<CsvRows>(std::move(names)), batchRows, whole);
  }
}

std::string today() {
  return fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
}

}  // namespace

std::optional<ledger::ExportRequest> parseExportRequest(std::string_view query) {
  const std::optional<ledger::HistoryFilter> filter = ledger::parseHistoryFilter(query);
  if (!filter) return std::nullopt;
  ledger::ExportRequest request;
  request.filter = *filter;
  std::optional<ledger::ExportFormat> format;
  std::optional<ledger::ExportPart> part;
  // Parameters of other names are ignored, malformed ones included, as /getHistory does.
  for (const std::string_view piece : http::queryPieces(query)) {
    const auto parameters = http::parseQuery(piece);
    if (!parameters || parameters->size() != 1) {
      if (foreign(piece)) continue;
      return std::nullopt;
    }
    const http::QueryParameter& parameter = parameters->front();
    bool ok = true;
    if (parameter.name == "format") ok = base::setOnce(format, ledger::exportFormatNamed(parameter.value));
    if (parameter.name == "what") ok = base::setOnce(part, ledger::exportPartNamed(parameter.value));
    if (!ok) return std::nullopt;
  }
  request.format = format.value_or(ledger::ExportFormat::csv);
  request.part = part.value_or(ledger::ExportPart::history);
  return request;
}

void exportData(web::Context& c, store::Database& db, std::size_t batchRows) {
  if (auth::requireAdmin(c) == nullptr) return;
  const std::optional<ledger::ExportRequest> request = parseExportRequest(c.request.query);
  if (!request) {
    web::answerWithoutBody(c, 400);
    return;
  }
  c.status(200);
  c.response.setHeader("Content-Type", request->format == ledger::ExportFormat::json
                                           ? "application/json; charset=utf-8"
                                           : "text/csv; charset=utf-8");
  c.response.setHeader("Content-Disposition",
                       fmt::format("attachment; filename=\"{}\"", ledger::exportFileName(*request, today())));
  if (request->format == ledger::ExportFormat::csv && request->part != ledger::ExportPart::history) {
    c.write(ledger::renderExport(ledger::readExport(db, *request), *request));
    return;
  }
  answerHistoryExport(c, db, *request, batchRows);
}

}  // namespace tally::api
