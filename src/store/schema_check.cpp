/*
 * Judges a database's schema against what the built-in SQL really makes, version by version. On
 * first use the base schema and the migrations run in a database in memory, and layoutOf records
 * the result after each step; compareSchema reads the given file through the same layoutOf, so
 * both sides are normalised alike. Differences come back as a list, empty when the file fits,
 * while a failing SQLite call or an unknown version throws. readTablesOf walks the same recorded
 * layouts to try reading a file's tables and indexes.
 */
#include "store/schema_check.hpp"

#include "base/ascii.hpp"
#include "store/error.hpp"
#include "store/schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include <fmt/format.h>

namespace tally::store {

namespace {

struct Column {
  std::string name;
  std::string type;
  int notNull = 0;
  std::string defaultValue;
  // The column's place in the primary key, counted from 1, or 0 outside it: PRIMARY KEY (a, b)
  // gives a 1 and b 2.
  int key = 0;

  // Lets compareTable compare whole column lists. Names are compared with their case here, unlike
  // in hasColumn.
  bool operator==(const Column&) const = default;
};

// One entry of sqlite_master. The name keeps its spelling for messages and for columnsOf, while
// the table is in lower case so that it can be looked up as a key of a Layout.
struct Object {
  std::string type;             // table, index, trigger or view
  std::string name;             // as the file spells it
  std::string table;            // the table it belongs to
  std::string sql;              // its statement, with every run of white space made one space
  std::vector<Column> columns;  // for a table
};

// By name in lower case: SQLite's names ignore the case of ASCII letters.
using Layout = std::map<std::string, Object>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using StatementOf = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Must cope with a handle whose opening failed, as madeLayouts hands it over before looking at the
// result code.
struct CloseDatabase {
  void operator()(sqlite3* handle) const noexcept { sqlite3_close_v2(handle); }
};

// To be called before anything else is done with the handle: SQLite keeps the code and message of
// the latest call only.
[[noreturn]] void failOn(sqlite3* handle) {
  throw Error::sqlite(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle));
}

StatementOf prepare(sqlite3* handle, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, sql, -1, &raw, nullptr) != SQLITE_OK) {
    // A failed prepare leaves raw null, so this does nothing and the error stays in place for
    // failOn.
    sqlite3_finalize(raw);
    failOn(handle);
  }
  return StatementOf(raw);
}

// Copies the text, as SQLite's pointer is good only until the statement moves on. A NULL becomes
// an empty string.
std::string textOf(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text != nullptr ? text : "";
}

std::string lowered(std::string text) {
  for (char& ch : text) ch = base::lowerAscii(ch);
  return text;
}

// Statements compare as written, but for the layout of their white space.
std::string squeezed(std::string_view sql) {
  std::string out;
  bool space = false;
  for (const char ch : sql) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      // A space is only noted here and written before the next other character, so none leads or
      // trails: " CREATE  INDEX\n i " becomes "CREATE INDEX i". White space inside quotes is
      // squeezed as well.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

std::vector<Column> columnsOf(sqlite3* handle, const std::string& table) {
  const StatementOf statement =
      prepare(handle,
              "SELECT name, coalesce(type, ''), \"notnull\", coalesce(dflt_value, ''), pk "
              "FROM pragma_table_xinfo(?1)");
  sqlite3_bind_text(statement.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  std::vector<Column> columns;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    columns.push_back(Column{.name = textOf(statement.get(), 0),
                             .type = textOf(statement.get(), 1),
                             .notNull = sqlite3_column_int(statement.get(), 2),
                             .defaultValue = textOf(statement.get(), 3),
                             .key = sqlite3_column_int(statement.get(), 4)});
  }
  // Any other end means the list is incomplete, and comparing it would report columns as missing
  // that are there.
  if (rc != SQLITE_DONE) failOn(handle);
  return columns;
}

Layout layoutOf(sqlite3* handle) {
  // SQLite's own objects (sqlite_sequence, sqlite_stat1, the indexes of
  // UNIQUE and PRIMARY KEY) follow from the others.
  const StatementOf statement = prepare(handle,
                                        "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master "
                                        "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  Layout layout;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    Object object{.type = textOf(statement.get(), 0),
                  .name = textOf(statement.get(), 1),
                  .table = lowered(textOf(statement.get(), 2)),
                  .sql = squeezed(textOf(statement.get(), 3)),
                  .columns = {}};
    // The key is made from a lowered copy of the name, so the object itself still has the file's
    // spelling.
    layout.emplace(lowered(object.name), std::move(object));
  }
  if (rc != SQLITE_DONE) failOn(handle);
  for (auto& [name, object] : layout) {
    if (object.type == "table") object.columns = columnsOf(handle, object.name);
  }
  return layout;
}

// The layout of every version, each made once from the built-in SQL.
std::vector<Layout> madeLayouts() {
  std::vector<Layout> layouts;
  std::unique_ptr<sqlite3, CloseDatabase> memory;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
  // Owned before the result is checked, since SQLite usually gives a handle even when opening
  // fails, and it must be closed. The error below is made from the code alone because the handle
  // may be null.
  memory.reset(raw);
  if (rc != SQLITE_OK) throw Error::sqlite(rc, sqlite3_errstr(rc));
  const auto run = [&](std::string_view sql) {
    if (sqlite3_exec(raw, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) failOn(raw);
  };
  run(baseSchema());
  layouts.push_back(layoutOf(raw));
  // Keeps a layout's index equal to its version, which needs the steps in ascending order. A
  // skipped version gets the layout before it: with steps 1, 2 and 4 the list holds three layouts
  // when step 4 comes, so version 2's is repeated at index 3 and the new one lands at index 4.
  for (const Migration& step : migrations()) {
    run(step.sql);
    while (static_cast<int>(layouts.size()) < step.version) layouts.push_back(layouts.back());
    layouts.push_back(layoutOf(raw));
  }
  return layouts;
}

// Made at the first call and kept for the life of the program, so references into it stay valid.
// Should making it throw, the next call tries again.
const std::vector<Layout>& layouts() {
  static const std::vector<Layout> made = madeLayouts();
  return made;
}

// Columns of the first tables whose names the routes never use: the key of
// an activity and the user's password, uid and role are read by position.
bool namedByItsMaker(std::string_view table, std::string_view column) {
  static const std::set<std::pair<std::string_view, std::string_view>> open{
      {"activities", "id"}, {"users", "password"}, {"users", "uid"}, {"users", "role"}};
  // Both names come from the built-in layout, the table's in lower case, and the match is exact: a
  // column respelled in the base schema has to be respelled here.
  return open.contains({table, column});
}

bool hasColumn(const Object& table, std::string_view name) {
  return std::any_of(table.columns.begin(), table.columns.end(),
                     [name](const Column& c) { return base::equalsIgnoringCase(c.name, name); });
}

// For messages only, such as "id INTEGER KEY, note TEXT NOT NULL". Defaults appear as SQL text,
// with their quotes.
std::string columnsText(const std::vector<Column>& columns) {
  std::string text;
  for (const Column& c : columns) {
    if (!text.empty()) text += ", ";
    text += c.type.empty() ? c.name : c.name + " " + c.type;
    if (c.notNull != 0) text += " NOT NULL";
    if (!c.defaultValue.empty()) text += " DEFAULT " + c.defaultValue;
    if (c.key != 0) text += " KEY";
  }
  return text;
}

// Two degrees of strictness. A table of version 0 only needs the wanted column names, whatever
// their order, types or company; a later table must have the same columns in the same order, with
// equal types, defaults and keys.
void compareTable(const std::string& name, const Object& want, const Object& have, bool firstTable,
                  int version, std::vector<SchemaDifference>& out) {
  if (firstTable) {
    for (const Column& c : want.columns) {
      if (namedByItsMaker(name, c.name) || hasColumn(have, c.name)) continue;
      out.push_back({SchemaDifference::Kind::missing,
                     fmt::format("table \"{}\" has no column \"{}\"", have.name, c.name)});
    }
    return;
  }
  if (have.columns != want.columns) {
    out.push_back({SchemaDifference::Kind::differs,
                   fmt::format("table \"{}\" has the columns ({}), where version {} makes ({})", have.name,
                               columnsText(have.columns), version, columnsText(want.columns))});
  }
}

}  // namespace

// Two passes: the first goes through what the version makes and finds what is missing or
// different, the second goes through the file and finds what is extra. Both follow the lower-case
// names, so the list's order does not depend on how the file was made.
std::vector<SchemaDifference> compareSchema(sqlite3* handle, int version) {
  const std::vector<Layout>& all = layouts();
  if (version < 0 || version >= static_cast<int>(all.size())) {
    throw Error(Error::Kind::other, fmt::format("schema version {} is not one this program knows", version));
  }
  const Layout& want = all[static_cast<std::size_t>(version)];
  const Layout& first = all.front();
  const Layout& newest = all.back();
  const Layout have = layoutOf(handle);
  std::vector<SchemaDifference> out;
  for (const auto& [name, object] : want) {
    const auto found = have.find(name);
    if (found == have.end()) {
      out.push_back(
          {SchemaDifference::Kind::missing, fmt::format("it has no {} \"{}\"", object.type, object.name)});
      continue;
    }
    const Object& mine = found->second;
    if (mine.type != object.type) {
      out.push_back(
          {SchemaDifference::Kind::differs, fmt::format("\"{}\" is a {}, where version {} makes a {}",
                                                        mine.name, mine.type, version, object.type)});
    } else if (object.type == "table") {
      // Tables are compared by their columns and not by their statement, whose text ALTER TABLE
      // may have rewritten.
      compareTable(name, object, mine, first.contains(name), version, out);
    } else if (mine.table != object.table || mine.sql != object.sql) {
      // Apart from white space the statement must match to the letter: an index on "day desc"
      // differs from one on "day DESC".
      out.push_back(
          {SchemaDifference::Kind::differs,
           fmt::format("its {} \"{}\" is not the one version {} makes", mine.type, mine.name, version)});
    }
  }
  for (const auto& [name, mine] : have) {
    if (want.contains(name)) continue;
    // Tables of the household's own, and their indexes or ones on the first
    // tables, change nothing the service does; a name a later version takes
    // would stand in the way of its migration.
    const bool ownTable = mine.type == "table" && !newest.contains(name);
    // An index on a table that only a later version makes is not let through, even under a name of
    // its own.
    const bool ownIndex = mine.type == "index" && !newest.contains(name) &&
                          (first.contains(mine.table) || !newest.contains(mine.table));
    // Neither test can hold for a view or a trigger, so an unknown one is always reported.
    if (ownTable || ownIndex) continue;
    const std::string on =
        mine.type == "trigger" || mine.type == "index" ? fmt::format(" on \"{}\"", mine.table) : "";
    out.push_back({SchemaDifference::Kind::extra,
                   fmt::format("it has {} {} \"{}\"{} that version {} does not make",
                               mine.type == "index" ? "an" : "a", mine.type, mine.name, on, version)});
  }
  return out;
}

std::vector<SchemaDifference> compareSchema(Connection& connection, int version) {
  return compareSchema(connection.handle(), version);
}

// Tries one row of each table and usable index, so the cost hardly grows with the file; it does
// not show that the remaining rows can be read. The first failure ends it.
void readTablesOf(Connection& connection, int version) {
  const std::vector<Layout>& all = layouts();
  if (version < 0 || version >= static_cast<int>(all.size())) {
    throw Error(Error::Kind::other, fmt::format("schema version {} is not one this program knows", version));
  }
  for (const auto& [name, object] : all[static_cast<std::size_t>(version)]) {
    // The names are the schema's own, plain words: quoting is for form's
    // sake. A table is read itself, not through an index that covers the
    // query; an index through itself (a partial one cannot be asked for so).
    std::string sql;
    if (object.type == "table") {
      sql = fmt::format("SELECT 1 FROM \"{}\" NOT INDEXED LIMIT 1", object.name);
    } else if (object.type == "index" && object.sql.find(" WHERE ") == std::string::npos) {
      // Reached only without " WHERE " in the statement. The search can rely on single spaces
      // because squeezed has turned line breaks into them.
      sql = fmt::format("SELECT 1 FROM \"{}\" INDEXED BY \"{}\" LIMIT 1", object.table, object.name);
    } else {
      continue;
    }
    sqlite3_stmt* first = connection.statement(sql);
    const int rc = sqlite3_step(first);
    // An empty table ends with SQLITE_DONE at once and counts as readable.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      // Built before the reset, as a later call on the handle may replace the message.
      const Error failed = Error::sqlite(
          rc, fmt::format("{} \"{}\": {}", object.type, object.name, sqlite3_errmsg(connection.handle())));
      sqlite3_reset(first);
      connection.noteFailure(rc);
      throw failed;
    }
    sqlite3_reset(first);
  }
}

std::string describeDifferences(const std::vector<SchemaDifference>& differences) {
  std::string text;
  for (const SchemaDifference& d : differences) {
    if (!text.empty()) text += "; ";
    text += d.text;
  }
  return text;
}

}  // namespace tally::store
