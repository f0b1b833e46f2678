#pragma once

#include "store/connection.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tally::store {

// The layout of a Tally database and the steps between its versions.
//
// Version 0 is the three tables a Tally database has always had
// (database/schema.sql). Each later version is one numbered file of
// database/migrations/, built into the program; a file's version is its
// "PRAGMA user_version". New versions only add tables, indexes and
// triggers: the three first tables keep exactly their columns, so a
// version-0 file keeps working with every route it always had.

struct Migration {
  int version;            // the user_version the file has once the step is made
  std::string_view name;  // the file's name, for messages
  std::string_view sql;
};

// database/schema.sql: the tables of version 0.
std::string_view baseSchema() noexcept;

// Every step, by ascending version.
std::span<const Migration> migrations() noexcept;

// The version the newest step leads to; what `tally-admin init` makes and
// what the service wants.
int latestSchemaVersion() noexcept;

// The file's version. Throws Error when the file cannot be read.
int readSchemaVersion(Connection& connection);

// Makes `step` in one transaction, setting the file's version with it, so
// that a failure (a full disk, a conflicting table) leaves the file as it
// was. Throws Error.
void applyMigration(Connection& connection, const Migration& step);

// Writes the newest schema into an empty file in one transaction: the base
// tables, every step, the newest version. `extra` (rows to start with) runs
// in the same transaction. Throws Error.
void createNewestSchema(Connection& connection, const std::string& extra = "");

}  // namespace tally::store
