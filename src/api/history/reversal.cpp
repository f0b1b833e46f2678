/*
 * Pairs reversals with the rows they undo in one forward pass: each row is looked up among the
 * earlier rows still open, and either closes its match or becomes open itself. The undo lookup
 * then reads those pairings by index, so it must be given the same rows in the same order.
 */
#include "api/history/reversal.hpp"

#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <tuple>

namespace tally::api {
namespace {

// Negating this value would overflow, so it is tested before each negation that could meet it.
constexpr std::int64_t kUnreversible = std::numeric_limits<std::int64_t>::min();

// The open rows, found by what a later row must match to reverse them. Each
// set holds row indexes; its last is the latest.
class OpenRows {
 public:
  explicit OpenRows(std::span<const ledger::Completion> rows) : rows_(rows) {}

  // The latest open row that `row` reverses exactly: same uid, tid and time, negated points.
  std::optional<std::size_t> exactMatch(const ledger::Completion& row) const {
    return latest(exact_, ExactKey{row.uid, row.tid, row.time, -row.pointsGained});
  }

  // The latest open row of the same uid and tid with the opposite points, at any time.
  std::optional<std::size_t> anyTimeMatch(const ledger::Completion& row) const {
    return latest(anyTime_, AnyTimeKey{row.uid, row.tid, -row.pointsGained});
  }

  // Both maps must change together, or a row closed in one could still be matched through the
  // other.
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

  ExactKey exactKey(std::size_t index) const {
    const ledger::Completion& row = rows_[index];
    return {row.uid, row.tid, row.time, row.pointsGained};
  }
  AnyTimeKey anyTimeKey(std::size_t index) const {
    const ledger::Completion& row = rows_[index];
    return {row.uid, row.tid, row.pointsGained};
  }

  template <class Key>
  static std::optional<std::size_t> latest(const std::map<Key, std::set<std::size_t>>& open, const Key& key) {
    const auto found = open.find(key);
    // A set emptied by remove stays under its key, and std::prev on it would be undefined.
    if (found == open.end() || found->second.empty()) return std::nullopt;
    return *std::prev(found->second.end());
  }

  // The exact keys view the time texts in these rows, which must outlive this object unchanged.
  std::span<const ledger::Completion> rows_;
  std::map<ExactKey, std::set<std::size_t>> exact_;
  std::map<AnyTimeKey, std::set<std::size_t>> anyTime_;
};

}  // namespace

std::vector<Pairing> pairReversals(std::span<const ledger::Completion> rows) {
  std::vector<Pairing> pairing(rows.size());
  OpenRows open(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ledger::Completion& row = rows[i];
    std::optional<std::size_t> original;
    if (row.pointsGained != kUnreversible) {
      original = open.exactMatch(row);
      // Positive or zero points at another time count as a new completion, not an undo.
      if (!original && row.pointsGained < 0) original = open.anyTimeMatch(row);
    }
    if (!original) {
      open.add(i);
      continue;
    }
    // The reversal itself is never added, so +50, -50, +50 at one time leave the third row open.
    open.remove(*original);
    pairing[*original] = {Standing::reversed, i};
    pairing[i] = {Standing::reversal, *original};
  }
  return pairing;
}

UndoTarget findUndoTarget(std::span<const ledger::Completion> rows, std::span<const Pairing> pairing,
                          std::int64_t uid, std::int64_t tid, std::string_view time) {
  UndoTarget target;
  for (std::size_t i = rows.size(); i-- > 0;) {
    const ledger::Completion& row = rows[i];
    if (row.uid != uid || row.tid != tid || row.time != time) continue;
    if (pairing[i].standing == Standing::open) return {UndoTarget::Kind::found, i};
    // The walk goes on, as an earlier row may still be open: with +50, +50, -50 it passes indexes
    // 2 and 1 and returns 0.
    target.kind = UndoTarget::Kind::allUndone;
  }
  return target;
}

std::optional<ledger::Completion> reversalOf(const ledger::Completion& original) {
  if (original.pointsGained == kUnreversible) return std::nullopt;
  ledger::Completion reversal = original;
  reversal.pointsGained = -original.pointsGained;
  return reversal;
}

}  // namespace tally::api
