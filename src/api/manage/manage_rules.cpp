#include "api/manage/manage_rules.hpp"

#include "store/write_transaction.hpp"

namespace tally::api {

bool personNameTaken(store::WriteTransaction& transaction, const std::string& name, std::int64_t exceptUid) {
  return store::firstInteger(transaction, "SELECT 1 FROM users WHERE tally_name_key(name) = tally_name_key(?) AND uid != ?", {name, exceptUid})
      .has_value();
}

bool activityNameTaken(store::WriteTransaction& transaction, const std::string& name, std::int64_t exceptTid) {
  return store::firstInteger(transaction, "SELECT 1 FROM activities WHERE tally_name_key(name) = tally_name_key(?) AND id != ?",
                    {name, exceptTid})
      .has_value();
}

}  // namespace tally::api
