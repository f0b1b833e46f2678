/*
 * Looks a name up inside the caller's own write transaction, so that the answer still holds when
 * that transaction writes the name; a row found means taken.
 */
#include "api/manage/manage_rules.hpp"

#include "api/manage/sql.hpp"
#include "store/write_transaction.hpp"

namespace tally::api {

bool personNameTaken(store::WriteTransaction& transaction, const std::string& name, std::int64_t exceptUid) {
  return store::firstInteger(transaction, manage_sql::kPersonNameTaken, {name, exceptUid}).has_value();
}

bool activityNameTaken(store::WriteTransaction& transaction, const std::string& name,
                       std::int64_t exceptTid) {
  return store::firstInteger(transaction, manage_sql::kActivityNameTaken, {name, exceptTid}).has_value();
}

}  // namespace tally::api
