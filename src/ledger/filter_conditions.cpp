/*
 * Turns the set fields of a history filter into SQL conditions with bound arguments, and splices
 * them into a statement.
 */
#include "ledger/filter_conditions.hpp"

#include <fmt/format.h>

namespace tally::ledger {

std::vector<Condition> timeConditions(const HistoryFilter& filter, std::string_view column) {
  std::vector<Condition> conditions;
  if (filter.from) conditions.push_back({fmt::format("{} >= ?", column), *filter.from});
  // Exclusive, so that two ranges sharing a bound never both take the same row.
  if (filter.to) conditions.push_back({fmt::format("{} < ?", column), *filter.to});
  return conditions;
}

std::vector<Condition> userConditions(const HistoryFilter& filter, std::string_view column) {
  std::vector<Condition> conditions;
  if (filter.uid) conditions.push_back({fmt::format("{} = ?", column), *filter.uid});
  return conditions;
}

void appendConditions(std::string& sql, std::vector<store::Argument>& arguments, std::string_view keyword,
                      const std::vector<Condition>& conditions) {
  // Text and argument grow together, which keeps each "?" matched by position; an empty list
  // leaves both untouched.
  for (const Condition& condition : conditions) {
    sql += keyword;
    sql += condition.sql;
    arguments.push_back(condition.argument);
    keyword = " AND ";
  }
}

}  // namespace tally::ledger
