/*
 * Inserts one audit row through the caller's transaction.
 */
#include "store/audit.hpp"

namespace tally::store {

void writeAudit(WriteTransaction& transaction, const AuditEntry& entry) {
  // NULLIF stores actor 0 as NULL, and actor 2 as 2.
  transaction.execute(
      "INSERT INTO audit_log (time, actor, action, subject, detail) "
      "VALUES (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), NULLIF(?, 0), ?, ?, ?)",
      {entry.actor, entry.action, entry.subject, entry.detail});
}

}  // namespace tally::store
