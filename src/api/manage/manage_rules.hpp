#pragma once

#include "store/write_transaction.hpp"

#include <cstdint>
#include <string>

namespace tally::api {

// Whether another person (not `exceptUid`) or another activity (not
// `exceptTid`) has `name`: the same name by base::nameKey.
bool personNameTaken(store::WriteTransaction& transaction, const std::string& name, std::int64_t exceptUid);
bool activityNameTaken(store::WriteTransaction& transaction, const std::string& name, std::int64_t exceptTid);

}  // namespace tally::api
