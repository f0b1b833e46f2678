/*
 * Reads, checks and writes the single row of household settings, and records a change to it. An
 * unset value is NULL in the table and an empty string in HouseholdSettings; the SQL statements
 * convert between the two, so the C++ code handles no NULL. The problem functions and
 * householdZone use the same lookups, which keeps the check and the later use in agreement.
 * writeHouseholdSettings neither checks its values nor writes an audit line, so both are separate
 * calls.
 */
#include "ledger/household.hpp"

#include "json/render.hpp"
#include "store/audit.hpp"
#include "store/query.hpp"

#include <fmt/format.h>

namespace tally::ledger {

namespace {

// The one row, its NULLs read as empty texts.
constexpr std::string_view kSettings =
    "SELECT COALESCE(time_zone, ''), COALESCE(week_start, '') FROM household_settings WHERE id = 1";
// NULLIF stores an empty text as NULL, so writing an empty value clears that setting. The fixed id
// 1 makes a second write update the row rather than add another.
constexpr std::string_view kWriteSettings =
    "INSERT INTO household_settings (id, time_zone, week_start) VALUES (1, NULLIF(?, ''), NULLIF(?, '')) "
    "ON CONFLICT (id) DO UPDATE SET time_zone = excluded.time_zone, week_start = excluded.week_start";

void appendSetting(std::string& out, std::string_view key, std::string_view before, std::string_view after) {
  json::appendJsonString(out, key);
  out += ":{\"from\":";
  json::appendJsonString(out, before);
  out += ",\"to\":";
  json::appendJsonString(out, after);
  out += '}';
}

}  // namespace

std::optional<std::string> timeZoneProblem(std::string_view name) {
  if (base::findTimeZone(name)) return std::nullopt;
  if (name.empty()) return std::string("Name a time zone, such as Europe/Berlin.");
  return fmt::format("{} is not a time zone.", name);
}

std::optional<std::string> weekStartProblem(std::string_view day) {
  if (base::parseWeekday(day)) return std::nullopt;
  // An empty day is shown as two quote marks, so that the message still names what was given.
  return fmt::format("{} is not a day of the week (monday to sunday).", day.empty() ? "\"\"" : day);
}

HouseholdSettings householdSettingsOf(store::Database& db) {
  HouseholdSettings settings;
  store::Rows rows = store::query(db, kSettings, {});
  if (!rows.next()) {
    // next() is false at the end and after a failed step alike; without this check a failure would
    // pass for settings never made.
    if (const store::Error* failed = rows.error()) throw *failed;
    return settings;
  }
  rows.scan(settings.timeZone, settings.weekStart);
  return settings;
}

HouseholdSettings householdSettingsIn(store::WriteTransaction& transaction) {
  HouseholdSettings settings;
  transaction.forEachRow(kSettings, {}, [&](const store::CurrentRow& row) {
    const store::Target targets[] = {&settings.timeZone, &settings.weekStart};
    row.scanInto(targets);
  });
  return settings;
}

base::HouseholdZone householdZone(const HouseholdSettings& settings, const base::TimeZone& machine) {
  base::HouseholdZone household{.zone = machine};
  if (std::optional<base::TimeZone> zone = base::findTimeZone(settings.timeZone)) household.zone = *zone;
  if (std::optional<std::chrono::weekday> day = base::parseWeekday(settings.weekStart)) {
    household.weekStart = *day;
  }
  return household;
}

void writeHouseholdSettings(store::WriteTransaction& transaction, const HouseholdSettings& settings) {
  transaction.execute(kWriteSettings, {settings.timeZone, settings.weekStart});
}

void auditHouseholdChange(store::WriteTransaction& transaction, const HouseholdSettings& before,
                          const HouseholdSettings& after, std::int64_t actor) {
  // Setting a first zone gives
  // {"timeZone":{"from":"","to":"Europe/Berlin"},"weekStart":{"from":"","to":""}}: an unchanged
  // setting is listed too.
  std::string detail = "{";
  appendSetting(detail, "timeZone", before.timeZone, after.timeZone);
  detail += ',';
  appendSetting(detail, "weekStart", before.weekStart, after.weekStart);
  detail += '}';
  store::writeAudit(transaction,
                    {.actor = actor, .action = "household.update", .subject = "household", .detail = detail});
}

}  // namespace tally::ledger
