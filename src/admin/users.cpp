#include "users.hpp"

#include <sodium.h>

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

struct StoredPassword {
  std::int64_t uid = 0;
  std::string password;
};

}  // namespace

void checkNewName(const std::string& name) {
  if (name.empty()) throw std::runtime_error("a user needs a name");
  if (const std::size_t length = characters(name); length > kMaxNameCharacters) {
    throw std::runtime_error("a name may have at most " + std::to_string(kMaxNameCharacters) +
                             " characters, the most a login takes; this one has " + std::to_string(length));
  }
}

bool hasUser(store::Database& db, const std::string& name) { return uidOf(db, name).has_value(); }

std::int64_t addUser(store::Database& db, const std::string& name, const std::string& role,
                     const std::string& password, api::PasswordCost cost) {
  checkNewName(name);
  if (uidOf(db, name)) throw std::runtime_error("a user named \"" + name + "\" exists already");
  execute(db, "INSERT INTO users (name, password, role) VALUES (?, ?, ?)",
          {name, api::hashPassword(password, cost), role});
  return existingUid(db, name);
}

void setPassword(store::Database& db, const std::string& name, const std::string& password,
                 api::PasswordCost cost) {
  const std::int64_t uid = existingUid(db, name);
  execute(db, "UPDATE users SET password=? WHERE uid=?", {api::hashPassword(password, cost), uid});
}

void removeUser(store::Database& db, const std::string& name) {
  const std::int64_t uid = existingUid(db, name);
  execute(db, "DELETE FROM users WHERE uid=?", {uid});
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

std::size_t upgradePasswords(store::Database& db, api::PasswordCost cost) {
  // Read them all first: the cursor holds its connection, and writing while
  // it is open would wait for it.
  std::vector<StoredPassword> plain;
  {
    store::Rows rows = db.Query("SELECT uid, password FROM users WHERE password IS NOT NULL");
    while (rows.Next()) {
      StoredPassword row;
      rows.Scan(row.uid, row.password);
      if (!api::isPasswordHash(row.password)) plain.push_back(std::move(row));
    }
    if (const store::Error* failed = rows.Err()) throw *failed;
  }
  for (const StoredPassword& row : plain) {
    execute(db, "UPDATE users SET password=? WHERE uid=? AND password=?",
            {api::hashPassword(row.password, cost), row.uid, row.password});
  }
  return plain.size();
}

std::string randomPassword() {
  api::initSodium();
  constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string password;
  for (int i = 0; i < 16; ++i) {
    password += kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  }
  return password;
}

}  // namespace tally::admin
