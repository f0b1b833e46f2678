#pragma once

#include "api/history/history.hpp"
#include "auth/sessions.hpp"
#include "web/context.hpp"

#include <optional>
#include <string_view>

namespace tally::api {

// A completion posted by a caller who may act for its uid: themselves, or
// anyone for an admin. The caller lives as long as the Context.
struct PostedCompletion {
  const auth::SessionUser* caller = nullptr;
  ledger::Completion row;

  bool byAdmin() const noexcept { return caller->role == auth::kAdminRole; }
};

// The first steps of every route that posts a completion for someone (record,
// undo): the session step's caller, else 401 with no body (the body is not
// read then); the decoded body, else 400 with the record as decoded; a uid
// the caller may act for, else 403: with no body, or with {"reason":
// "not-yours", "message": notYours} when that is given. Gives nothing once it
// has answered.
std::optional<PostedCompletion> readPostedCompletion(web::Context& c, std::string_view notYours = {});

}  // namespace tally::api
