#include "users.hpp"

#include "auth/sessions.hpp"
#include "invocation.hpp"
#include "store/audit.hpp"
#include "store/write_transaction.hpp"
#include "user_lookup.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tally::admin {

namespace {

std::optional<std::int64_t> uidOf(store::Database& db, const std::string& name) {
  store::Statement statement = db.Prepare("SELECT uid FROM users WHERE name=?");
  std::int64_t uid = 0;
  try {
    statement.QueryOne({name}).Scan(uid);
  } catch (const store::Error& e) {
    if (e.kind() != store::Error::Kind::noRow) throw;
    return std::nullopt;
  }
  return uid;
}

std::int64_t existingUid(store::Database& db, const std::string& name) {
  const std::optional<std::int64_t> uid = uidOf(db, name);
  if (!uid) throw std::runtime_error("there is no user named \"" + name + "\"");
  return *uid;
}

void execute(store::Database& db, std::string_view sql, std::initializer_list<store::Argument> arguments) {
  store::Statement statement = db.Prepare(sql);
  statement.Execute(arguments);
}

// The characters of a UTF-8 text: every byte but the continuation bytes
// (10xxxxxx) starts one.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (const char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The schema versions from which a file has the audit log, and the uid
// high-water mark (which came with the sessions table).
constexpr int kAuditVersion = 1;
constexpr int kUidHighWaterVersion = auth::Sessions::kSchemaVersion;

std::string subjectOf(std::int64_t uid) { return "user " + std::to_string(uid); }

struct StoredPassword {
  std::int64_t uid = 0;
  std::string password;
};

}  // namespace

std::size_t endSessionsOf(store::WriteTransaction& transaction, int version, std::int64_t uid) {
  if (version < auth::Sessions::kSchemaVersion) return 0;
  const std::int64_t count =
      store::firstInteger(transaction, "SELECT count(*) FROM sessions WHERE uid=?", {uid}).value_or(0);
  transaction.Execute("DELETE FROM sessions WHERE uid=?", {uid});
  return static_cast<std::size_t>(count);
}

void checkNewName(const std::string& name) {
  if (name.empty()) throw std::runtime_error("a user needs a name");
  if (const std::size_t length = characters(name); length > kMaxNameCharacters) {
    throw std::runtime_error("a name may have at most " + std::to_string(kMaxNameCharacters) +
                             " characters, the most a login takes; this one has " + std::to_string(length));
  }
}

bool hasUser(store::Database& db, const std::string& name) { return uidOf(db, name).has_value(); }

std::int64_t addUser(store::Database& db, const std::string& name, const std::string& role,
                     const std::string& password, auth::PasswordCost cost) {
  checkNewName(name);
  if (uidOf(db, name)) throw std::runtime_error("a user named \"" + name + "\" exists already");
  const std::string hash = auth::hashPassword(password, cost);
  const int version = db.schemaVersion();
  store::WriteTransaction transaction(db);
  // A uid left in the history by a removed user is as used as a user's.
  std::int64_t high = store::firstInteger(transaction,
                             "SELECT max(coalesce((SELECT max(uid) FROM users), 0), "
                             "coalesce((SELECT max(uid) FROM history), 0))",
                             {}).value_or(0);
  if (version >= kUidHighWaterVersion) {
    high = std::max(high, store::firstInteger(transaction, "SELECT high FROM user_ids", {}).value_or(0));
  }
  const std::int64_t uid = high + 1;
  transaction.Execute("INSERT INTO users (name, password, uid, role) VALUES (?, ?, ?, ?)",
                      {name, hash, uid, role});
  if (version >= kAuditVersion) {
    store::writeAudit(transaction,
                      {0, "user.add", subjectOf(uid), "{\"name\":" + jsonText(name) + ",\"role\":" + jsonText(role) + "}"});
  }
  transaction.Commit();
  return uid;
}

std::size_t setPassword(store::Database& db, const std::string& name, const std::string& password,
                        auth::PasswordCost cost) {
  existingUid(db, name);
  const std::string hash = auth::hashPassword(password, cost);
  const int version = db.schemaVersion();
  store::WriteTransaction transaction(db);
  const std::int64_t uid = uidIn(transaction, name);
  transaction.Execute("UPDATE users SET password=? WHERE uid=?", {hash, uid});
  const std::size_t ended = endSessionsOf(transaction, version, uid);
  if (version >= kAuditVersion) {
    store::writeAudit(transaction,
                      {0, "user.passwd", subjectOf(uid), fmt::format("{{\"sessionsEnded\":{}}}", ended)});
  }
  transaction.Commit();
  return ended;
}

Removal removeUser(store::Database& db, const std::string& name, bool force) {
  const int version = db.schemaVersion();
  store::WriteTransaction transaction(db);
  Removal removal;
  removal.uid = uidIn(transaction, name);
  removal.completions =
      store::firstInteger(transaction, "SELECT count(*) FROM history WHERE uid=?", {removal.uid}).value_or(0);
  if (removal.completions > 0 && !force) {
    throw std::runtime_error(fmt::format(
        "\"{}\" has {} line{} in the history; removing them would leave those points to nobody. Keep the user, "
        "or remove them anyway with: {} user remove --force {} (the history then shows \"Removed user "
        "{}\")",
        name, removal.completions, removal.completions == 1 ? "" : "s", command(), name, removal.uid));
  }
  transaction.Execute("DELETE FROM users WHERE uid=?", {removal.uid});
  removal.sessionsEnded = endSessionsOf(transaction, version, removal.uid);
  if (version >= kAuditVersion) {
    store::writeAudit(transaction, {0, "user.remove", subjectOf(removal.uid),
                                    fmt::format("{{\"name\":{},\"completions\":{},\"forced\":{}}}",
                                                jsonText(name), removal.completions, force)});
  }
  transaction.Commit();
  return removal;
}

std::vector<UserSummary> listUsers(store::Database& db) {
  std::vector<UserSummary> users;
  store::Rows rows = db.Query("SELECT name, uid, coalesce(role, '') FROM users ORDER BY uid");
  while (rows.Next()) {
    UserSummary user;
    rows.Scan(user.name, user.uid, user.role);
    users.push_back(std::move(user));
  }
  if (const store::Error* failed = rows.Err()) throw *failed;
  return users;
}

std::size_t upgradePasswords(store::Database& db, auth::PasswordCost cost) {
  // Read them all first: the cursor holds its connection, and writing while
  // it is open would wait for it.
  std::vector<StoredPassword> plain;
  {
    store::Rows rows = db.Query("SELECT uid, password FROM users WHERE password IS NOT NULL");
    while (rows.Next()) {
      StoredPassword row;
      rows.Scan(row.uid, row.password);
      if (!auth::isPasswordHash(row.password)) plain.push_back(std::move(row));
    }
    if (const store::Error* failed = rows.Err()) throw *failed;
  }
  for (const StoredPassword& row : plain) {
    execute(db, "UPDATE users SET password=? WHERE uid=? AND password=?",
            {auth::hashPassword(row.password, cost), row.uid, row.password});
  }
  return plain.size();
}

std::string randomPassword() {
  auth::initSodium();
  constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string password;
  for (int i = 0; i < 16; ++i) {
    password += kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  }
  return password;
}

}  // namespace tally::admin
