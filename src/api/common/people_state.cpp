#include "api/common/people_state.hpp"

#include "store/write_transaction.hpp"

namespace tally::api {

bool isActiveAdmin(store::WriteTransaction& transaction, std::int64_t uid) {
  return store::firstInteger(transaction,
                    "SELECT 1 FROM users LEFT JOIN person_settings USING (uid) "
                    "WHERE users.uid = ? AND users.role = 'admin' AND COALESCE(person_settings.active, 1) = 1",
                    {uid})
      .has_value();
}

std::int64_t otherAdminsWhoCanSignIn(store::WriteTransaction& transaction, std::int64_t uid) {
  return store::firstInteger(transaction,
                    "SELECT count(*) FROM users LEFT JOIN person_settings USING (uid) "
                    "WHERE users.uid != ? AND users.role = 'admin' AND COALESCE(person_settings.active, 1) = 1 "
                    "AND NOT EXISTS (SELECT 1 FROM sign_in_links WHERE sign_in_links.uid = users.uid "
                    "AND sign_in_links.used IS NULL)",
                    {uid})
      .value_or(0);
}

bool isActivePerson(store::WriteTransaction& transaction, std::int64_t uid) {
  return store::firstInteger(transaction,
                    "SELECT 1 FROM users LEFT JOIN person_settings USING (uid) "
                    "WHERE users.uid = ? AND COALESCE(person_settings.active, 1) = 1",
                    {uid})
      .has_value();
}

bool personExists(store::WriteTransaction& transaction, std::int64_t uid) {
  return store::firstInteger(transaction, "SELECT 1 FROM users WHERE uid = ?", {uid}).has_value();
}

}  // namespace tally::api
