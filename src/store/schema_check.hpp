#pragma once

#include "store/connection.hpp"

#include <string>
#include <vector>

struct sqlite3;

namespace tally::store {

// How a file's schema departs from what its version must hold: the tables,
// columns, indexes, triggers and views that database/schema.sql and the
// migrations up to that version make, built in a database in memory from
// the same SQL, so there is no second copy of the schema to keep true.
//
// The three tables of version 0 were made by hand before there was a schema
// file: there only the columns the routes name must be present (their
// declared types, keys and any column whose name the routes never use are
// the maker's choice), and an index of the maker's own on them is allowed.
// A table that no version knows is allowed too (data of the household's
// own, which no route reads). Anything else is a difference: a trigger or
// view the version has not (it would run or answer in the service's place),
// an object missing, or one made otherwise. Objects compare by their statements as
// stored (white space aside), so a released migration's statements never
// change: every file it made would then differ from its version.
struct SchemaDifference {
  enum class Kind {
    missing,  // the version has it, the file has not
    extra,    // the file has it, the version has not
    differs,  // both have it, made otherwise
  };
  Kind kind;
  std::string text;  // "it has no table \"sessions\"", for the operator
};

// The differences of the file `handle` is open on from schema `version`
// (at most latestSchemaVersion()), in a fixed order. Empty when none.
// Throws Error when the file's schema cannot be read.
std::vector<SchemaDifference> compareSchema(sqlite3* handle, int version);
std::vector<SchemaDifference> compareSchema(Connection& connection, int version);

// Reads the first row of each table and index of schema `version` (at most
// latestSchemaVersion(); partial indexes aside) through `connection`, as
// the routes' statements would start: one gone or whose first pages are
// damaged fails. Cheap
// enough for a health check polled every few seconds. Throws Error naming
// the table.
void readTablesOf(Connection& connection, int version);

// The differences, joined into one line ("it has no table \"a\"; ...").
std::string describeDifferences(const std::vector<SchemaDifference>& differences);

}  // namespace tally::store
