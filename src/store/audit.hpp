#pragma once

#include "store/write_transaction.hpp"

#include <cstdint>
#include <string_view>

namespace tally::store {

// One line of the audit log (schema version 1), written in the transaction
// of the change it describes, so that a change is never stored without its
// line nor a line without its change.
struct AuditEntry {
  std::int64_t actor = 0;          // the uid who made the change; 0 for the operator's tool
  std::string_view action;         // a dotted word: "activity.edit", "user.add", ...
  std::string_view subject;        // what it was done to: "activity 4", "user 2", ...
  std::string_view detail = "{}";  // a JSON object with the values that changed
};

// Adds `entry` with the current time (UTC, milliseconds). Throws Error; on a
// file below schema version 1 that is "no such table: audit_log", so callers
// gate their routes on the version first.
void writeAudit(WriteTransaction& transaction, const AuditEntry& entry);

}  // namespace tally::store
