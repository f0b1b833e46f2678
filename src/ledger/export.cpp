/*
 * Reads the ledger's tables and turns them into an export, as CSV for one part or JSON for the
 * whole document. The request's filter narrows the history alone; users and activities are read in
 * full, and their names are joined to the history rows in memory through ExportNames. The history
 * header, row and name functions work on one row at a time, and readExport and renderExport are
 * built from them.
 */
#include "ledger/export.hpp"

#include "json/render.hpp"
#include "ledger/filter_conditions.hpp"
#include "ledger/record_scan.hpp"
#include "ledger/sql.hpp"
#include "store/error.hpp"
#include "store/query.hpp"

#include <string>
#include <unordered_map>

#include <fmt/format.h>

namespace tally::ledger {

namespace {

// An unreadable row fails the whole read. Its number is one past the rows already in the list, so
// with four read the message says row 5.
template <record::FlatRecord R>
std::vector<R> readRows(store::Rows& rows, std::string_view table) {
  std::vector<R> list;
  if (const std::optional<store::Error> unreadable = readRowsInto(rows, list)) {
    throw store::Error(
        store::Error::Kind::conversion,
        fmt::format("row {} of {} cannot be read: {}", list.size() + 1, table, unreadable->what()));
  }
  return list;
}

std::vector<Completion> readHistory(store::Database& db, const HistoryFilter& filter) {
  std::string sql(ledger_sql::kCompletions);
  std::vector<store::Argument> arguments;
  std::vector<Condition> conditions = userConditions(filter, "uid");
  // User and time conditions share one list so that a single WHERE introduces them all.
  for (Condition& bound : timeConditions(filter, "time")) conditions.push_back(std::move(bound));
  appendConditions(sql, arguments, " WHERE ", conditions);
  store::Rows rows = store::query(db, sql, arguments);
  return readRows<Completion>(rows, "history");
}

// Key is a pointer to the id member. emplace keeps the first name if an id occurs twice.
template <class Row, class Key>
std::unordered_map<std::int64_t, std::string> namesBy(const std::vector<Row>& rows, Key key) {
  std::unordered_map<std::int64_t, std::string> names;
  for (const Row& row : rows) names.emplace(row.*key, row.name);
  return names;
}

// No value means the id has no row, which keeps a removed entry distinct from one whose name is
// empty.
std::optional<std::string> lookUp(const std::unordered_map<std::int64_t, std::string>& names,
                                  std::int64_t id) {
  const auto found = names.find(id);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

// Cells are written as given, so text must have passed through csvText first. Every row, the last
// included, ends in CRLF.
void appendCsvRow(std::string& out, std::initializer_list<std::string> cells) {
  bool first = true;
  for (const std::string& cell : cells) {
    if (!first) out.push_back(',');
    first = false;
    out += cell;
  }
  out += "\r\n";
}

// Numbers bypass csvText, which would turn -5 into '-5 and make it text.
std::string csvNumber(std::int64_t value) { return std::to_string(value); }

// The header goes out before the loop, so a part without rows still gives its header line.
std::string renderCsv(const ExportDocument& document, ExportPart part) {
  std::string out;
  switch (part) {
    case ExportPart::history:
      out = historyCsvHeader();
      for (const ExportedCompletion& row : document.history) appendHistoryCsvRow(out, row);
      break;
    case ExportPart::users:
      appendCsvRow(out, {"uid", "name", "role"});
      for (const User& row : document.users) {
        appendCsvRow(out, {csvNumber(row.uid), csvText(row.name), csvText(row.role)});
      }
      break;
    case ExportPart::activities:
      appendCsvRow(out, {"tid", "name", "points"});
      for (const Activity& row : document.tasks) {
        appendCsvRow(out, {csvNumber(row.tid), csvText(row.name), csvNumber(row.points)});
      }
      break;
  }
  return out;
}

std::string_view partName(ExportPart part) {
  switch (part) {
    case ExportPart::users:
      return "users";
    case ExportPart::activities:
      return "activities";
    case ExportPart::history:
      break;
  }
  return "history";
}

}  // namespace

std::optional<ExportFormat> exportFormatNamed(std::string_view name) {
  if (name == "csv") return ExportFormat::csv;
  if (name == "json") return ExportFormat::json;
  return std::nullopt;
}

// Compares against partName, so the accepted names and those in exportFileName stay the same. The
// match is exact: "Users" gives no value.
std::optional<ExportPart> exportPartNamed(std::string_view name) {
  for (const ExportPart part : {ExportPart::history, ExportPart::users, ExportPart::activities}) {
    if (name == partName(part)) return part;
  }
  return std::nullopt;
}

std::string userNameOr(const std::optional<std::string>& name, std::int64_t uid) {
  return name ? *name : fmt::format("removed user {}", uid);
}

// Id 0 is settled by the sign of the points before the name is considered: -5 gives "Penalty", 0
// and 5 give "Bonus". For other ids a missing name becomes, for 12, "removed activity 12".
std::string activityNameOr(const std::optional<std::string>& name, std::int64_t tid, std::int64_t points) {
  if (tid == 0) return points < 0 ? "Penalty" : "Bonus";
  return name ? *name : fmt::format("removed activity {}", tid);
}

// Leaves history empty; readExport fills it in.
ExportDocument readExportTables(store::Database& db) {
  ExportDocument document;
  store::Rows users = db.query(ledger_sql::kUsersByUid);
  document.users = readRows<User>(users, "users");
  store::Rows activities = db.query(ledger_sql::kActivities);
  document.tasks = readRows<Activity>(activities, "activities");
  return document;
}

// The maps hold their own copies of the names, so they do not depend on the tables staying alive.
ExportNames exportNames(const ExportDocument& tables) {
  return {namesBy(tables.users, &User::uid), namesBy(tables.tasks, &Activity::tid)};
}

ExportedCompletion exportedRow(const Completion& row, const ExportNames& names) {
  return {.uid = row.uid,
          .tid = row.tid,
          .time = row.time,
          .pointsGained = row.pointsGained,
          .userName = userNameOr(lookUp(names.users, row.uid), row.uid),
          .activityName = activityNameOr(lookUp(names.activities, row.tid), row.tid, row.pointsGained)};
}

// The columns must stay in the order in which appendHistoryCsvRow writes its cells.
std::string historyCsvHeader() {
  std::string out;
  appendCsvRow(out, {"uid", "user", "tid", "activity", "time", "pointsGained"});
  return out;
}

void appendHistoryCsvRow(std::string& out, const ExportedCompletion& row) {
  appendCsvRow(out, {csvNumber(row.uid), csvText(row.userName), csvNumber(row.tid), csvText(row.activityName),
                     csvText(row.time), csvNumber(row.pointsGained)});
}

// The names can be built only once the tables are read. History rows keep the order the query gave
// them.
ExportDocument readExport(store::Database& db, const ExportRequest& request) {
  const std::vector<Completion> history = readHistory(db, request.filter);
  ExportDocument document = readExportTables(db);
  const ExportNames names = exportNames(document);
  document.history.reserve(history.size());
  for (const Completion& row : history) document.history.push_back(exportedRow(row, names));
  return document;
}

std::string renderExport(const ExportDocument& document, const ExportRequest& request) {
  // renderJson ends without a line break, so one is added here. The part plays no role for JSON.
  if (request.format == ExportFormat::json) return json::renderJson(document) + "\n";
  return renderCsv(document, request.part);
}

// A leading =, +, -, @, tab or CR gets an apostrophe in front, so that a spreadsheet shows the
// cell as text and does not run it as a formula. This comes before the quoting so that the
// apostrophe lands inside the quotes: =A1,B1 becomes "'=A1,B1". Inner quotes are doubled, so a"b
// becomes "a""b".
std::string csvText(std::string_view text) {
  std::string cell;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) cell = "'";
  cell += text;
  if (cell.find_first_of("\",\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char ch : cell) {
    if (ch == '"') quoted.push_back('"');
    quoted.push_back(ch);
  }
  quoted.push_back('"');
  return quoted;
}

// Only CSV names carry the part, as a JSON export holds all of them. The date is inserted as
// given.
std::string exportFileName(const ExportRequest& request, std::string_view date) {
  if (request.format == ExportFormat::json) return fmt::format("tally-{}.json", date);
  return fmt::format("tally-{}-{}.csv", partName(request.part), date);
}

}  // namespace tally::ledger
