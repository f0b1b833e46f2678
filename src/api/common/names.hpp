#pragma once

// The rule for names is the one tally-admin keeps too; see base/names.hpp.
#include "base/names.hpp"

namespace tally::api {

using base::checkName;
using base::kMostNameCharacters;
using base::NameCheck;

}  // namespace tally::api
