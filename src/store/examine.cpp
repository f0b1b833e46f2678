#include "store/examine.hpp"

#include "store/error.hpp"

#include <sqlite3.h>

#include <array>
#include <fstream>
#include <memory>
#include <string_view>

namespace tally::store {

namespace {

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using StatementOf = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The path as an SQLite URI: the characters a URI gives meaning to are escaped.
std::string uriOf(const std::filesystem::path& file, bool immutable) {
  std::string uri = "file:";
  for (const unsigned char ch : std::filesystem::absolute(file).string()) {
    if (ch == '%' || ch == '?' || ch == '#' || ch <= ' ' || ch >= 0x7f) {
      constexpr std::string_view digits = "0123456789abcdef";
      uri += '%';
      uri += digits[ch >> 4];
      uri += digits[ch & 0xf];
    } else {
      uri += static_cast<char>(ch);
    }
  }
  uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
  return uri;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& file) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(file, ignored)) {
    throw Error(Error::Kind::other, file.string() + " does not exist or is not a file");
  }
  const bool besideItsLog = std::filesystem::exists(file.string() + "-wal", ignored);
  const int rc = sqlite3_open_v2(uriOf(file, !besideItsLog).c_str(), &handle_,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    const Error failed = Error::sqlite(rc, handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle_);
    throw failed;
  }
  sqlite3_extended_result_codes(handle_, 1);
}

ReadOnlyFile::~ReadOnlyFile() { sqlite3_close_v2(handle_); }

namespace {

// The first column of the first row of `sql`, as text.
std::string firstText(sqlite3* handle, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(handle, sql, -1, &raw, nullptr);
  const StatementOf statement(raw);
  if (rc != SQLITE_OK) throw Error::sqlite(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle));
  rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return {};
  if (rc != SQLITE_ROW) throw Error::sqlite(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  return text != nullptr ? text : "";
}

bool hasTable(sqlite3* handle, std::string_view name) {
  const std::string sql =
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + std::string(name) + "'";
  return firstText(handle, sql.c_str()) != "0";
}

// Bytes 18 and 19 of the header are 2 for a file in write-ahead-log mode.
bool headerAsksForLog(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<char, 20> header{};
  in.read(header.data(), header.size());
  return in.gcount() == static_cast<std::streamsize>(header.size()) && header[18] == 2 && header[19] == 2;
}

}  // namespace

FileFacts examineDatabase(const std::filesystem::path& file) {
  const ReadOnlyFile opened(file);
  sqlite3* const handle = opened.handle();
  FileFacts facts;
  // The schema first: a file that is no database fails here, with SQLite's word for it.
  for (const std::string_view table : {"activities", "history", "users"}) {
    if (!hasTable(handle, table)) {
      facts.missingTable = std::string(table);
      break;
    }
  }
  facts.hasTallyTables = facts.missingTable.empty();
  facts.schemaVersion = std::stoi(firstText(handle, "PRAGMA user_version"));
  facts.integrity = firstText(handle, "PRAGMA integrity_check");
  facts.wal = headerAsksForLog(file);
  return facts;
}

}  // namespace tally::store
