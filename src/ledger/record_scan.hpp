#pragma once

#include "record/record.hpp"
#include "store/error.hpp"
#include "store/rows.hpp"
#include "store/scan_target.hpp"

#include <array>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace tally::ledger {

// Scans the current row into the fields of `record`, in their declared order
// (`source` is a store::Rows or store::Row). Throws store::Error.
template <record::FlatRecord R, class Source>
void scanRecord(Source& source, R& record) {
  std::apply(
      [&](const auto&... fields) {
        const std::array<store::Target, sizeof...(fields)> targets{
            store::Target(&(record.*(fields.member)))...};
        source.scanInto(targets);
      },
      R::fields());
}

// Reads the rows of `rows` into `list`, in order, until one cannot be read:
// gives that row's error (the rows closed, `list` holding the rows before
// it), or nothing when every row was read. Stepping that fails (rather than
// reaching the end) throws store::Error, so that part of a table is never
// passed off as all of it.
template <record::FlatRecord R>
std::optional<store::Error> readRowsInto(store::Rows& rows, std::vector<R>& list) {
  while (rows.next()) {
    R item;
    try {
      scanRecord(rows, item);
    } catch (const store::Error& e) {
      rows.close();
      return e;
    }
    list.push_back(std::move(item));
  }
  if (const store::Error* failed = rows.error()) throw *failed;
  return std::nullopt;
}

}  // namespace tally::ledger
