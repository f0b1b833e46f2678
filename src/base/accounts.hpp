#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tally::base {

// The roles a person may have, for the service and for tally-admin alike:
// an admin changes other people and the activities; a member records their
// own. Exactly these words, in lower case.
inline constexpr std::string_view kAdminRole = "admin";
inline constexpr std::string_view kMemberRole = "member";

bool validRole(std::string_view role) noexcept;

// The rule for a password a person chooses: 6 characters to 1,024 bytes
// (what a login takes). The sentence when it fails, else empty.
inline constexpr std::size_t kFewestPasswordCharacters = 6;
inline constexpr std::size_t kMostPasswordBytes = 1024;
std::string passwordProblem(std::string_view password);

}  // namespace tally::base
