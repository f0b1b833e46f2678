#pragma once

#include "store/database.hpp"

#include <string>

namespace tally::admin {

// The operator's side of what an admin does from the page. Each change runs
// in one write transaction with its audit line (actor: the tool) when the
// file has the audit log. Each throws std::runtime_error with a message for
// the operator (store::Error for a failure of the database).

// Renames the user `name` to `newName`, which checkNewName must accept and
// no other user may have by base::nameKey; stored trimmed.
void renameUser(store::Database& db, const std::string& name, const std::string& newName);

// Deactivates (the person can no longer sign in, and their sessions kept in
// the file end; their history stays) or reactivates the user `name`; gives
// how many sessions it ended. Needs the management schema (version 3):
// older files are told to migrate.
std::size_t setUserActive(store::Database& db, const std::string& name, bool active);

}  // namespace tally::admin
