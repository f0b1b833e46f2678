#include "store/error.hpp"

namespace tally::store {

// Extended result codes carry the primary code in their low byte; callers only
// ever branch on the primary one.
Error::Error(int code, const std::string& message) : std::runtime_error(message), code_(code & 0xff) {}

}  // namespace tally::store
