#include "api/export_route.hpp"

#include "auth/session_step.hpp"
#include "http/query.hpp"
#include "web/empty_reply.hpp"

#include <chrono>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tally::api {

namespace {

// The caller when an admin; else answers 401 (no session) or 403 (a member)
// with no body and gives null.
const SessionUser* callerIfAdmin(web::Context& c) {
  const SessionUser* const caller = requireUser(c);
  if (caller == nullptr) return nullptr;
  if (caller->Role == kAdminRole) return caller;
  web::answerWithoutBody(c, 403);
  return nullptr;
}

template <class T>
bool setOnce(std::optional<T>& slot, std::optional<T> value) {
  if (slot || !value) return false;
  slot = value;
  return true;
}

std::string today() {
  return fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
}

}  // namespace

std::optional<ExportRequest> parseExportRequest(std::string_view query) {
  const std::optional<HistoryFilter> filter = parseHistoryFilter(query);
  const auto parameters = web::parseQuery(query);
  if (!filter || !parameters) return std::nullopt;
  ExportRequest request;
  request.filter = *filter;
  std::optional<ExportFormat> format;
  std::optional<ExportPart> part;
  for (const web::QueryParameter& parameter : *parameters) {
    bool ok = true;
    if (parameter.name == "format") ok = setOnce(format, exportFormatNamed(parameter.value));
    if (parameter.name == "what") ok = setOnce(part, exportPartNamed(parameter.value));
    if (!ok) return std::nullopt;
  }
  request.format = format.value_or(ExportFormat::csv);
  request.part = part.value_or(ExportPart::history);
  return request;
}

void exportData(web::Context& c, store::Database& db) {
  if (callerIfAdmin(c) == nullptr) return;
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
