#include "store/examine.hpp"

#include "store/connection.hpp"
#include "store/defaults.hpp"
#include "store/error.hpp"
#include "store/schema.hpp"
#include "store/schema_check.hpp"

#include <sqlite3.h>

#include <algorithm>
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

// Whether the file's header marks it as a write-ahead-log database (bytes 18
// and 19 of an SQLite header are 2 then, 1 for a rollback journal).
bool headerSaysWal(const std::filesystem::path& file) {
  std::array<char, 20> header{};
  std::ifstream in(file, std::ios::binary);
  if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) return false;
  return header[18] == 2 && header[19] == 2;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& file) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(file, ignored)) {
    throw Error(Error::Kind::other, file.string() + " does not exist or is not a file");
  }
  // "immutable" reads without locks and without a -shm beside the file, so it
  // fits only a file nobody can be writing: one in WAL mode with no log beside
  // it (every writer of such a file keeps a log open). A rollback-journal
  // file may be written by a running service at any moment, and must be read
  // under its locks, which a read-only open takes without making any file.
  const bool besideItsLog = std::filesystem::exists(file.string() + "-wal", ignored);
  const bool immutable = !besideItsLog && headerSaysWal(file);
  const int rc = sqlite3_open_v2(uriOf(file, immutable).c_str(), &handle_,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    const Error failed = Error::sqlite(rc, handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle_);
    throw failed;
  }
  sqlite3_extended_result_codes(handle_, 1);
  // A writer's lock is waited out as every connection of the programs does.
  sqlite3_busy_timeout(handle_, kBusyTimeoutMs);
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

// Whether a journal file starts with the magic of a journal that holds a
// transaction: a committed one is deleted, truncated or has its header
// zeroed, by journal mode.
bool headerHoldsJournal(const std::filesystem::path& journal) {
  constexpr std::array<unsigned char, 8> kMagic{0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  std::ifstream in(journal, std::ios::binary);
  std::array<char, 8> head{};
  in.read(head.data(), head.size());
  if (in.gcount() != static_cast<std::streamsize>(head.size())) return false;
  return std::equal(head.begin(), head.end(), kMagic.begin(),
                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

}  // namespace

bool rollBackUnfinishedWrite(const std::filesystem::path& file) noexcept {
  const std::filesystem::path journal = file.string() + "-journal";
  const auto journalHoldsWrite = [&journal] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(journal, ec);
    return !ec && size > 0 && headerHoldsJournal(journal);
  };
  if (!journalHoldsWrite()) return false;
  try {
    Connection connection(file.string(), kBusyTimeoutMs);
    connection.exec("SELECT count(*) FROM sqlite_master;");
  } catch (const Error&) {
    return false;
  }
  return !journalHoldsWrite();
}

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
  if (facts.schemaVersion >= 0 && facts.schemaVersion <= latestSchemaVersion()) {
    try {
      facts.schemaDifference = describeDifferences(compareSchema(handle, facts.schemaVersion));
    } catch (const Error& e) {
      // A damaged file: the integrity check has said so already.
      facts.schemaDifference = std::string("its schema cannot be read: ") + e.what();
    }
  }
  return facts;
}

}  // namespace tally::store
