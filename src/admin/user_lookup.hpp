#pragma once

#include "store/write_transaction.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tally::admin {

// What the operator's commands on users share.

// The uid of the user named exactly `name`, read in `transaction`. Throws
// std::runtime_error naming them when there is no such user (store::Error
// for a failure of the database).
std::int64_t uidIn(store::WriteTransaction& transaction, const std::string& name);

// `text` as a JSON string, for an audit line's detail: quotes, backslashes and
// control characters escaped, every other byte as it is.
std::string jsonText(std::string_view text);

}  // namespace tally::admin
