#pragma once

#include "record/record.hpp"
#include "store/scan_target.hpp"

#include <array>
#include <tuple>

namespace tally::api {

// Scans the current row into the fields of `record`, in their declared order
// (`source` is a store::Rows or store::Row). Throws store::Error.
template <record::FlatRecord R, class Source>
void scanRecord(Source& source, R& record) {
  std::apply(
      [&](const auto&... fields) {
        const std::array<store::Target, sizeof...(fields)> targets{store::Target(&(record.*(fields.member)))...};
        source.scan(targets);
      },
      R::fields());
}

}  // namespace tally::api
