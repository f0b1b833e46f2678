#pragma once

#include "store/argument.hpp"
#include "store/database.hpp"
#include "store/rows.hpp"

#include <span>
#include <string_view>

namespace tally::store {

// Starts a query whose "?" parameters are bound to `arguments` in order; its
// rows are stepped by Rows::next. SQLite keeps its own copy of each text, so
// the arguments need not outlive the call. Throws Error when the query cannot
// be prepared or the count of arguments does not match its parameters.
Rows query(Database& db, std::string_view sql, std::span<const Argument> arguments);

}  // namespace tally::store
