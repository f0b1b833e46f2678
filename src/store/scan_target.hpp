#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tally::store {

// A scan target: an integer or a text field of a record, which the scan
// writes through; the field must outlive the call it is passed to.
using Target = std::variant<std::int64_t*, std::string*>;

}  // namespace tally::store
