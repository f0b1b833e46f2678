/*
 * Checks roles by exact comparison and passwords by two limits, bytes first, so an overlong text
 * is refused before its characters are counted.
 */
#include "base/accounts.hpp"

#include "base/text.hpp"

namespace tally::base {

bool validRole(std::string_view role) noexcept { return role == kAdminRole || role == kMemberRole; }

std::string passwordProblem(std::string_view password) {
  if (password.size() > kMostPasswordBytes) return "A password has at most 1,024 bytes.";
  if (countCharacters(password) < kFewestPasswordCharacters) return "A password has at least 6 characters.";
  return {};
}

}  // namespace tally::base
