#pragma once

#include "api/account/login.hpp"
#include "store/database.hpp"
#include "store/write_transaction.hpp"
#include "web/context.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace tally::api {

// A sign-in link is good this long after it was made, and once.
inline constexpr std::chrono::hours kSignInLinkLife{24};

// Makes a one-time link for `uid` in `transaction` (any older unused link of
// theirs stops working) and gives its token, 64 hexadecimal digits, which is
// shown once: the table keeps only its digest (ledger::retireSignInLinks
// retires the older ones). The caller writes the audit line.
std::string issueSignInLink(store::WriteTransaction& transaction, std::int64_t uid);

// POST /redeemSignInLink {"token", "password"}: sets the password of the
// link's person, uses the link up and signs them in, as a login does (the
// session cookie; 200 with the person, "password" empty). 403 with no body
// from a page of another origin, and for a person who was deactivated; 400
// naming "token" for a link that is unknown, used or past its day, naming
// "password" for a password that the rule refuses; 503 below the management
// schema. Changes nothing when it refuses.
void redeemSignInLink(web::Context& c, store::Database& db, const Auth& auth, auth::PasswordCost cost);

// POST /readSignInLink {"token"}: whose account a link is for, before its
// password is chosen, so that the page can say so and give the name to sign
// in with: 200 {"name"}. Uses nothing up and changes nothing (the token
// travels in a body, not in a logged query). The refusals of
// redeemSignInLink for the token: 403 with no body from a page of another
// origin and for a person who was deactivated; 400 naming "token" for a link
// that is not whole, unknown, used or past its day; 503 below the management
// schema.
void readSignInLink(web::Context& c, store::Database& db);

}  // namespace tally::api
