#pragma once

#include "api/history/history.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tally::api {

// The undo rule of the ledger, which the page applies to the rows it lists
// and the server to the rows an undo could reverse.
//
// Rows are taken in recorded order (the order GET /getHistory lists them). A
// row R reverses an earlier row O when both have the same uid, tid and time
// text, R's points are the negation of O's, and O is open: neither a
// reversal nor reversed already; R pairs with the latest such O. A row with
// negative points that reverses nothing so, as the older page wrote its
// undo with the time of the undo, pairs with the latest earlier open row of
// the same uid and tid with the opposite (positive) points. Both rows of a
// pair are undone; the later one is the reversal. A row of INT64_MIN points
// has no negation, so it neither reverses nor is reversed.

enum class Standing {
  open,      // an original that stands
  reversed,  // an original that a later row reverses
  reversal,  // the later row of a pair
};

struct Pairing {
  Standing standing = Standing::open;
  std::size_t partner = 0;  // the index of the other row of the pair; 0 for an open row
};

// How each of `rows`, in recorded order, stands: one Pairing per row, at its index.
std::vector<Pairing> pairReversals(std::span<const ledger::Completion> rows);

// Which row an undo of the completion (uid, tid, time) would reverse.
struct UndoTarget {
  enum class Kind {
    none,       // no row has that uid, tid and time
    allUndone,  // every such row is reversed or a reversal
    found,
  };
  Kind kind = Kind::none;
  std::size_t index = 0;  // of the latest open row with them, when found
};
UndoTarget findUndoTarget(std::span<const ledger::Completion> rows, std::span<const Pairing> pairing,
                          std::int64_t uid, std::int64_t tid, std::string_view time);

// The row that reverses `original`: the same uid, tid and time, the points
// negated. Nothing for INT64_MIN points, whose negation does not fit.
std::optional<ledger::Completion> reversalOf(const ledger::Completion& original);

}  // namespace tally::api
