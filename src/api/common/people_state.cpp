/*
 * Answers questions about a person's standing with one query each, in the caller's write
 * transaction. The yes-or-no answers rest on whether a row came back, whatever integer it holds;
 * for the count, no row means 0.
 */
#include "api/common/people_state.hpp"

#include "api/common/sql.hpp"
#include "store/write_transaction.hpp"

namespace tally::api {

bool isActiveAdmin(store::WriteTransaction& transaction, std::int64_t uid) {
  return store::firstInteger(transaction, common_sql::kActiveAdmin, {uid}).has_value();
}

std::int64_t otherAdminsWhoCanSignIn(store::WriteTransaction& transaction, std::int64_t uid) {
  return store::firstInteger(transaction, common_sql::kOtherAdminsWhoCanSignIn, {uid}).value_or(0);
}

bool isActivePerson(store::WriteTransaction& transaction, std::int64_t uid) {
  return store::firstInteger(transaction, common_sql::kActivePerson, {uid}).has_value();
}

bool personExists(store::WriteTransaction& transaction, std::int64_t uid) {
  return store::firstInteger(transaction, common_sql::kPersonExists, {uid}).has_value();
}

}  // namespace tally::api
