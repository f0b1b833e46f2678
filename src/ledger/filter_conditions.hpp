#pragma once

#include "ledger/history_filter.hpp"
#include "store/argument.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tally::ledger {

// One SQL condition with its one "?" argument. The argument may point into
// the filter it came from, which must outlive it.
struct Condition {
  std::string sql;
  store::Argument argument;
};

// The filter's bounds as conditions on the text column `column`.
std::vector<Condition> timeConditions(const HistoryFilter& filter, std::string_view column);

// The filter's user as a condition on the integer column `column`, when it names one.
std::vector<Condition> userConditions(const HistoryFilter& filter, std::string_view column);

// Appends `conditions` to `sql` and their arguments to `arguments`: the first
// after `keyword` (" WHERE " or " AND "), each later one after " AND ".
void appendConditions(std::string& sql, std::vector<store::Argument>& arguments, std::string_view keyword,
                      const std::vector<Condition>& conditions);

}  // namespace tally::ledger
