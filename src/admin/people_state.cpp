/*
 * Renames users and switches them between active and inactive. Both functions look the user up by
 * exact name inside a write transaction, make the change, write the audit line and commit last, so
 * change and audit line are stored together. Deactivation also withdraws the person's pending
 * items and ends their sessions through the helpers shared with the other user commands.
 */
#include "people_state.hpp"
#include "store/schema_versions.hpp"

#include "invocation.hpp"
#include "store/audit.hpp"
#include "store/write_transaction.hpp"
#include "user_lookup.hpp"
#include "users.hpp"

#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace tally::admin {

namespace {

// Gives nullopt when the query yields no row. Each row overwrites the one before, so with several
// rows the last one read is returned; renameUser needs to know only whether there was any.
std::optional<std::int64_t> firstUid(store::WriteTransaction& transaction, const std::string& sql,
                                     std::initializer_list<store::Argument> arguments) {
  std::optional<std::int64_t> uid;
  transaction.forEachRow(sql, arguments, [&uid](const store::CurrentRow& row) {
    std::int64_t value = 0;
    const store::Target targets[] = {&value};
    row.scanInto(targets);
    uid = value;
  });
  return uid;
}

}  // namespace

void renameUser(store::Database& db, const std::string& name, const std::string& given) {
  const std::string newName = checkNewName(given);
  const bool audited = db.schemaVersion() >= store::kAuditLogVersion;
  store::WriteTransaction transaction(db);
  const std::int64_t uid = uidIn(transaction, name);
  // Leaving out the user's own uid lets them take a name whose key equals that of their present
  // one. The check runs in the transaction that does the update, so no other writer can take the
  // name in between.
  if (firstUid(transaction,
               "SELECT uid FROM users WHERE tally_name_key(name) = tally_name_key(?) AND uid != ?",
               {newName, uid})) {
    throw std::runtime_error(fmt::format("a user named {} exists already", jsonText(newName)));
  }
  transaction.execute("UPDATE users SET name = ? WHERE uid = ?", {newName, uid});
  if (audited) {
    // The doubled braces are fmt's escapes for single ones: renaming Ann to Bea stores
    // {"from":"Ann","to":"Bea"}.
    store::writeAudit(transaction,
                      {.actor = 0,
                       .action = "user.rename",
                       .subject = fmt::format("user {}", uid),
                       .detail = fmt::format(R"({{"from":{},"to":{}}})", jsonText(name), jsonText(newName))});
  }
  transaction.commit();
}

std::size_t setUserActive(store::Database& db, const std::string& name, bool active) {
  const int version = db.schemaVersion();
  if (version < store::kManagementVersion) {
    throw std::runtime_error("this database is too old to deactivate people; run first: " + command() +
                             " migrate");
  }
  store::WriteTransaction transaction(db);
  const std::int64_t uid = uidIn(transaction, name);
  // A person without a settings row gets one; for a person who has one, just the active column
  // changes and the others keep their values.
  transaction.execute(
      "INSERT INTO person_settings (uid, active) VALUES (?, ?) ON CONFLICT (uid) DO UPDATE SET active = "
      "excluded.active",
      {uid, active ? std::int64_t{1} : std::int64_t{0}});
  // Done on deactivation only. Reactivating does not bring back the withdrawn items or the ended
  // sessions.
  if (!active) withdrawPendingOf(transaction, version, uid, "The person was deactivated.");
  const std::size_t ended = active ? 0 : endSessionsOf(transaction, version, uid);
  // Ending two sessions gives {"sessionsEnded":2}. The plain "{}" does not pass through fmt, so it
  // is stored as an empty JSON object.
  store::writeAudit(transaction, {.actor = 0,
                                  .action = active ? "user.reactivate" : "user.deactivate",
                                  .subject = fmt::format("user {}", uid),
                                  .detail = active ? "{}" : fmt::format("{{\"sessionsEnded\":{}}}", ended)});
  transaction.commit();
  return ended;
}

}  // namespace tally::admin
