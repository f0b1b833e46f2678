/*
 * Answers what a change to people or activities must know, by queries in that change's own write
 * transaction, and makes the time text and the detail JSON. For the yes-or-no questions only the
 * presence of a row counts, not the integer in it; the count of other admins uses the number
 * itself.
 */
#include "api/common/manage_rules.hpp"

#include "api/common/sql.hpp"
#include "base/iso_time.hpp"

#include "json/render.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tally::api {

std::string serverTime() { return base::isoText(std::chrono::system_clock::now()); }

bool isActiveAdmin(store::WriteTransaction& transaction, std::int64_t uid) {
  return store::firstInteger(transaction, common_sql::kActiveAdmin, {uid}).has_value();
}

std::int64_t otherAdminsWhoCanSignIn(store::WriteTransaction& transaction, std::int64_t uid) {
  // A query that gives no integer counts as no other admin.
  return store::firstInteger(transaction, common_sql::kOtherAdminsWhoCanSignIn, {uid}).value_or(0);
}

bool isActivePerson(store::WriteTransaction& transaction, std::int64_t uid) {
  return store::firstInteger(transaction, common_sql::kActivePerson, {uid}).has_value();
}

bool personExists(store::WriteTransaction& transaction, std::int64_t uid) {
  return store::firstInteger(transaction, common_sql::kPersonExists, {uid}).has_value();
}

// `exceptUid` leaves out the person being changed, so that saving them under an unchanged name is
// no clash.
bool personNameTaken(store::WriteTransaction& transaction, const std::string& name, std::int64_t exceptUid) {
  return store::firstInteger(transaction, common_sql::kPersonNameTaken, {name, exceptUid}).has_value();
}

bool activityNameTaken(store::WriteTransaction& transaction, const std::string& name, std::int64_t exceptTid) {
  return store::firstInteger(transaction, common_sql::kActivityNameTaken, {name, exceptTid}).has_value();
}

// Members keep the order given, and a repeated key is written twice: {"uid", 7} and {"state",
// "open"} give {"uid":7,"state":"open"}.
std::string detailOf(std::initializer_list<std::pair<std::string_view, DetailValue>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A length above 1 means that a member already follows the opening brace.
    if (out.size() > 1) out += ',';
    json::appendJsonString(out, key);
    out += ':';
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out += std::to_string(*number);
    } else {
      json::appendJsonString(out, std::get<std::string>(value));
    }
  }
  out += '}';
  return out;
}

}  // namespace tally::api
