/*
 * Pairs each history row with the later row that cancels it, in one forward pass. pairReversals
 * keeps the rows still unpaired in OpenRows, and each new row either takes its partner out or
 * joins them. findUndoTarget reads that pairing to choose the row an undo would reverse, and
 * reversalOf builds the row to add.
 */
#include "api/reversal.hpp"

#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <tuple>

namespace tally::api {
namespace {

// Negating this value would overflow, so callers test for it before any lookup or negation.
constexpr std::int64_t kUnreversible = std::numeric_limits<std::int64_t>::min();

// The open rows, found by what a later row must match to reverse them. Each
// set holds row indexes; its last is the latest.
class OpenRows {
 public:
  explicit OpenRows(std::span<const historyData> rows) : rows_(rows) {}

  // The latest open row that `row` reverses exactly: same uid, tid and time, negated points.
  std::optional<std::size_t> exactMatch(const historyData& row) const {
    return latest(exact_, ExactKey{row.UID, row.TID, row.Time, -row.PointsGained});
  }

  // The latest open row of the same uid and tid with the opposite points, at any time.
  std::optional<std::size_t> anyTimeMatch(const historyData& row) const {
    return latest(anyTime_, AnyTimeKey{row.UID, row.TID, -row.PointsGained});
  }

  // Both indexes have to hold the same rows; a row left in one after pairing could be matched a
  // second time.
  void add(std::size_t index) {
    exact_[exactKey(index)].insert(index);
    anyTime_[anyTimeKey(index)].insert(index);
  }

  void remove(std::size_t index) {
    exact_[exactKey(index)].erase(index);
    anyTime_[anyTimeKey(index)].erase(index);
  }

 private:
  using ExactKey = std::tuple<std::int64_t, std::int64_t, std::string_view, std::int64_t>;
  using AnyTimeKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

  // The key's time is a view into the row's own text, so the rows must outlive this object
  // unchanged.
  ExactKey exactKey(std::size_t index) const {
    const historyData& row = rows_[index];
    return {row.UID, row.TID, row.Time, row.PointsGained};
  }
  AnyTimeKey anyTimeKey(std::size_t index) const {
    const historyData& row = rows_[index];
    return {row.UID, row.TID, row.PointsGained};
  }

  template <class Key>
  static std::optional<std::size_t> latest(const std::map<Key, std::set<std::size_t>>& open, const Key& key) {
    const auto found = open.find(key);
    // remove leaves emptied sets in the map, and an empty set has no last element to step back to.
    if (found == open.end() || found->second.empty()) return std::nullopt;
    return *std::prev(found->second.end());
  }

  std::span<const historyData> rows_;
  std::map<ExactKey, std::set<std::size_t>> exact_;
  std::map<AnyTimeKey, std::set<std::size_t>> anyTime_;
};

}  // namespace

std::vector<Pairing> pairReversals(std::span<const historyData> rows) {
  std::vector<Pairing> pairing(rows.size());
  OpenRows open(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const historyData& row = rows[i];
    std::optional<std::size_t> original;
    if (row.PointsGained != kUnreversible) {
      original = open.exactMatch(row);
      // Only negative points fall back: -5 at 09:30 pairs with an open +5 from 09:00, while +5
      // after an unmatched -5 at another time stays open.
      if (!original && row.PointsGained < 0) original = open.anyTimeMatch(row);
    }
    if (!original) {
      open.add(i);
      continue;
    }
    // With +5, +5, -5 at one time, the third row takes index 1 and index 0 stays open. The
    // reversal is never added, so nothing can reverse it.
    open.remove(*original);
    pairing[*original] = {Standing::reversed, i};
    pairing[i] = {Standing::reversal, *original};
  }
  return pairing;
}

UndoTarget findUndoTarget(std::span<const historyData> rows, std::span<const Pairing> pairing, std::int64_t uid,
                          std::int64_t tid, std::string_view time) {
  UndoTarget target;
  // Counts down to index 0 without wrapping, and skips the loop when there are no rows. `pairing`
  // needs an entry for each row.
  for (std::size_t i = rows.size(); i-- > 0;) {
    const historyData& row = rows[i];
    if (row.UID != uid || row.TID != tid || row.Time != time) continue;
    if (pairing[i].standing == Standing::open) return {UndoTarget::Kind::found, i};
    target.kind = UndoTarget::Kind::allUndone;
  }
  return target;
}

std::optional<historyData> reversalOf(const historyData& original) {
  if (original.PointsGained == kUnreversible) return std::nullopt;
  historyData reversal = original;
  reversal.PointsGained = -original.PointsGained;
  return reversal;
}

}  // namespace tally::api
