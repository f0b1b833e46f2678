#pragma once

#include "auth/cookies.hpp"
#include "auth/login_devices.hpp"
#include "auth/login_limiter.hpp"
#include "auth/passwords.hpp"
#include "auth/sessions.hpp"
#include "record/record.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <cstdint>
#include <string>
#include <tuple>

namespace tally::api {

// What a client sends to log in.
struct LoginInput {
  std::string name;
  std::string password;

  static constexpr auto fields() {
    return std::tuple{record::field("name", &LoginInput::name, record::maxCharacters(64)),
                      record::field("password", &LoginInput::password, record::maxBytes(1024))};
  }
};

// A user, as the login reply shows it; "password" is always sent empty.
struct LoginOutput {
  std::int64_t uid = 0;
  std::string name;
  std::string password;
  std::string role;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &LoginOutput::uid), record::field("name", &LoginOutput::name),
                      record::field("password", &LoginOutput::password),
                      record::field("role", &LoginOutput::role)};
  }
};

// What login needs besides the database; each part is shared by all
// requests and lives as long as the server.
struct Auth {
  auth::Sessions& sessions;
  auth::LoginLimiter& limiter;
  auth::PasswordVerifier& passwords;
  auth::LoginDevices& devices;
  auth::CookiePolicy cookies;
};

// POST /login. 403 with no body, before anything else and changing nothing
// (no session, no count of failures, no cookie), for a request that a page
// of another origin made (see madeByAnotherOrigin). 200 with the user
// ("password" empty) when the name has a row (by base::nameKey, as names are
// unique: "ava" finds "Ava"; where an older file holds two names of one key,
// only their exact spellings find them) and the password is the one it
// keeps; 404 with the LoginInput ("password" emptied) for no row, a row that
// cannot be read (a NULL column, a wrong count of columns) or a wrong
// password; 403 with no body for the right password of a person an admin
// deactivated (no session starts, and it does not count as a failure); 400
// with the same echo when the body does not decode; 429 with a
// Retry-After header and the same echo, without checking the password,
// while the name is held off for its failed logins (or, for a browser that
// brings a device entry for the name, while that device is). Throws
// store::Error (recovery answers 500) when the lookup cannot be prepared or
// fails as it runs. 503 with Retry-After and no body when the right
// password's session cannot be stored (a file that cannot be written),
// told on standard error once per run of such logins. A 200 ends the session that the request's cookie names
// and sets two cookies, the fresh session's and then the device cookie (see
// LoginDevices); no other reply sets one.
void login(web::Context& c, store::Database& db, const Auth& auth);

// POST /logout: ends the request's session, if it has one, and tells the
// browser to forget the session cookie: 204. For a request that a page of
// another origin made, 403 with no body, and the session goes on. The
// device cookie stays: the browser is still one its user signs in with.
void logout(web::Context& c, auth::Sessions& sessions, auth::CookiePolicy cookies = {});

// Registers the login's counters (failures, 429 refusals) in the process's
// metrics registry now rather than at the first of each, so that the
// exposition lists them from the start.
void registerLoginMetrics();

}  // namespace tally::api
