/*
 * Builds the store's exceptions: the factory and the public constructor both delegate to the
 * private constructor, which sets kind and code.
 */
#include "store/error.hpp"

namespace tally::store {

Error Error::sqlite(int code, const std::string& message) { return Error(Kind::sqlite, code, message); }

Error::Error(Kind kind, const std::string& message) : Error(kind, 0, message) {}

Error::Error(Kind kind, int extendedCode, const std::string& message)
    : std::runtime_error(message), kind_(kind), extendedCode_(extendedCode) {}

}  // namespace tally::store
