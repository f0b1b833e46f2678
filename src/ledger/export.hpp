#pragma once

#include "ledger/history_filter.hpp"
#include "ledger/records.hpp"
#include "record/record.hpp"
#include "store/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace tally::ledger {

// The export of a database, for tally-admin and for GET /export alike: the
// history with the names of its users and activities resolved, the users
// (never a password) and the activities. Plain records and pure rendering;
// nothing here knows HTTP.

// A history row as /getHistory gives it, with the names it stands for.
struct ExportedCompletion {
  std::int64_t uid = 0;
  std::int64_t tid = 0;
  std::string time;
  std::int64_t pointsGained = 0;
  std::string userName;
  std::string activityName;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &ExportedCompletion::uid),
                      record::field("tid", &ExportedCompletion::tid),
                      record::field("time", &ExportedCompletion::time),
                      record::field("pointsGained", &ExportedCompletion::pointsGained),
                      record::field("userName", &ExportedCompletion::userName),
                      record::field("activityName", &ExportedCompletion::activityName)};
  }
};

// The JSON export: the rows of /getUsers, /getTasks and /getHistory under
// the keys those routes use.
struct ExportDocument {
  std::vector<User> users;
  std::vector<Activity> tasks;
  std::vector<ExportedCompletion> history;

  static constexpr auto fields() {
    return std::tuple{record::field("users", &ExportDocument::users),
                      record::field("tasks", &ExportDocument::tasks),
                      record::field("history", &ExportDocument::history)};
  }
};

enum class ExportFormat { csv, json };
// Which table a CSV export holds; the JSON export holds all three.
enum class ExportPart { history, users, activities };

struct ExportRequest {
  ExportFormat format = ExportFormat::csv;
  ExportPart part = ExportPart::history;
  HistoryFilter filter;  // which history rows; uid, from and to as /getHistory takes them
};

std::optional<ExportFormat> exportFormatNamed(std::string_view name);
std::optional<ExportPart> exportPartNamed(std::string_view name);

// The names a history row without a user or an activity gets: "removed
// user 7"; for activity 0 (a bonus or a penalty given by an admin) "Bonus",
// or "Penalty" for fewer than 0 points; "removed activity 9" for an id that
// is gone.
std::string userNameOr(const std::optional<std::string>& name, std::int64_t uid);
std::string activityNameOr(const std::optional<std::string>& name, std::int64_t tid, std::int64_t points);

// The names the history's rows stand for, by uid and by activity id.
struct ExportNames {
  std::unordered_map<std::int64_t, std::string> users;
  std::unordered_map<std::int64_t, std::string> activities;
};

// The users by uid and the activities in the table's order (History left
// empty), and their names. Throws store::Error as readExport does.
ExportDocument readExportTables(store::Database& db);
ExportNames exportNames(const ExportDocument& tables);

// A history row with the names it stands for.
ExportedCompletion exportedRow(const Completion& row, const ExportNames& names);

// The CSV export of the history made row by row, as renderExport makes it
// whole: the header row, then each row.
std::string historyCsvHeader();
void appendHistoryCsvRow(std::string& out, const ExportedCompletion& row);

// Reads what `request` asks for: the history rows in recorded order, the
// users by uid, the activities in the table's order. Throws store::Error
// when a query fails or a row cannot be read (a partial export would pass
// for a whole one).
ExportDocument readExport(store::Database& db, const ExportRequest& request);

// The export's text: JSON as the service writes it (json/render.hpp), or
// CSV as RFC 4180 has it (a header row, CRLF after each row, a cell quoted
// when it holds a quote, a comma or a line break) of request.part.
std::string renderExport(const ExportDocument& document, const ExportRequest& request);

// One CSV cell of text. A cell that a spreadsheet would take for a formula
// (it starts with "=", "+", "-", "@", a tab or a carriage return) gets a
// "'" in front, so that it shows as the text it is.
std::string csvText(std::string_view text);

// The file name a download of `request` suggests, for the day `date`
// (YYYY-MM-DD): "tally-history-2026-12-21.csv", "tally-2026-12-21.json".
std::string exportFileName(const ExportRequest& request, std::string_view date);

}  // namespace tally::ledger
