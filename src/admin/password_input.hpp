#pragma once

#include <string>

namespace tally::admin {

// Reads a new password for the user `name`. When standard input is a
// terminal, asks on standard error and reads without echo, twice, so that a
// typing error does not become the password; otherwise takes the first line
// of standard input without its line break. Throws std::runtime_error when no
// password comes, it is empty, or the two typed differ.
std::string readNewPassword(const std::string& name);

}  // namespace tally::admin
