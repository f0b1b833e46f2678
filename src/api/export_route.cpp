/*
 * Turns the query string of an export request into an ExportRequest and answers with the rendered
 * file. exportData checks the admin before it parses, and reads and renders before it sets the
 * status, so an exception from either step leaves no 200 or download headers behind. The query is
 * walked twice: parseHistoryFilter takes its own parameters from the whole string, and the loop in
 * parseExportRequest takes "format" and "what".
 */
#include "api/export_route.hpp"

#include "auth/session_step.hpp"
#include "base/set_once.hpp"
#include "http/query.hpp"
#include "web/empty_reply.hpp"

#include <chrono>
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

void exportData(web::Context& c, store::Database& db) {
  // Nothing is written here on null: the 401 or 403 has to come from requireAdmin.
  if (auth::requireAdmin(c) == nullptr) return;
  const std::optional<ExportRequest> request = parseExportRequest(c.request.query);
  if (!request) {
    web::answerWithoutBody(c, 400);
    return;
  }
  std::string text = renderExport(readExport(db, *request), *request);
  c.status(200);
  c.response.setHeader("Content-Type", request->format == ExportFormat::json ? "application/json; charset=utf-8"
                                                                            : "text/csv; charset=utf-8");
  c.response.setHeader("Content-Disposition",
                       fmt::format("attachment; filename=\"{}\"", exportFileName(*request, today())));
  c.write(std::move(text));
}

}  // namespace tally::api
