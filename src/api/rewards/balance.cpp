#include "api/rewards/balance.hpp"
#include "store/schema_versions.hpp"

#include "api/common/schema_gate.hpp"
#include "api/rewards/sql.hpp"
#include "api/totals/history_scale.hpp"
#include "api/totals/sum.hpp"
#include "store/query.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tally::api {

namespace {

// Runs a query of one uid argument and hands each row's scanner to `each`,
// whether the query runs in a write transaction or on its own.
using ScanRow = std::function<void(std::span<const store::Target>)>;
using RunQuery =
    std::function<void(std::string_view sql, std::int64_t uid, const std::function<void(const ScanRow&)>&)>;

ExactSum earnedFromRows(const RunQuery& run, std::int64_t uid) {
  ExactSum earned;
  run(sql::kEarned, uid, [&](const ScanRow& scan) {
    std::int64_t points = 0;
    std::int64_t times = 0;
    const store::Target targets[] = {store::Target(&points), store::Target(&times)};
    scan(targets);
    earned.add(points, times);
  });
  return earned;
}

// Nothing when the kept line leaves some of the person's rows to the
// reader. A person without a line has no row: earned 0. An exact line's
// points fit 64 bits (its rows are within a billion each), so it is the sum
// the rows would give, saturation included.
std::optional<ExactSum> keptEarned(const RunQuery& run, std::int64_t uid) {
  std::int64_t points = 0;
  std::int64_t odd = 0;
  run(sql::kKeptEarned, uid, [&](const ScanRow& scan) {
    const store::Target targets[] = {store::Target(&points), store::Target(&odd)};
    scan(targets);
  });
  if (odd != 0) return std::nullopt;
  ExactSum earned;
  earned.add(points, 1);
  return earned;
}

// Where the held and spent points come from.
enum class SpentFrom { lines, keptTotalsWhereExact };

// The kept spending where the file has it and the earned side reads kept
// totals too; EarnedFrom::rows reads every row and line.
SpentFrom spentFrom(EarnedFrom source, bool hasKeptSpending) {
  return source == EarnedFrom::keptTotalsWhereExact && hasKeptSpending ? SpentFrom::keptTotalsWhereExact
                                                                       : SpentFrom::lines;
}

struct Spending {
  std::int64_t held = 0;
  std::int64_t spent = 0;
};

Spending spendingFromLines(const RunQuery& run, std::int64_t uid) {
  Spending spending;
  run(sql::kSpending, uid, [&](const ScanRow& scan) {
    std::string state;
    std::int64_t sum = 0;
    const store::Target targets[] = {store::Target(&state), store::Target(&sum)};
    scan(targets);
    (state == "pending" ? spending.held : spending.spent) += sum;
  });
  return spending;
}

// Nothing when the kept line leaves some of the person's lines to the
// reader. A person without a line has no counted line: nothing held or spent.
std::optional<Spending> keptSpending(const RunQuery& run, std::int64_t uid) {
  Spending spending;
  std::int64_t odd = 0;
  run(sql::kKeptSpending, uid, [&](const ScanRow& scan) {
    const store::Target targets[] = {store::Target(&spending.held), store::Target(&spending.spent),
                                     store::Target(&odd)};
    scan(targets);
  });
  if (odd != 0) return std::nullopt;
  return spending;
}

BalanceReply readBalance(const RunQuery& run, EarnedFrom source, SpentFrom spentSource, std::int64_t uid) {
  std::optional<ExactSum> kept;
  if (source == EarnedFrom::keptTotalsWhereExact) kept = keptEarned(run, uid);
  const ExactSum earned = kept ? *kept : earnedFromRows(run, uid);
  std::optional<Spending> keptSpent;
  if (spentSource == SpentFrom::keptTotalsWhereExact) keptSpent = keptSpending(run, uid);
  const Spending spending = keptSpent ? *keptSpent : spendingFromLines(run, uid);
  BalanceReply balance;
  balance.uid = uid;
  balance.held = spending.held;
  balance.spent = spending.spent;
  balance.earned = earned.saturated();
  ExactSum left = earned;
  left.add(-balance.held, 1);
  left.add(-balance.spent, 1);
  balance.balance = left.saturated();
  return balance;
}

// The file's version as this transaction sees it: a migration made while
// the service runs is read in the same snapshot as the tables it brings.
int schemaVersionIn(store::WriteTransaction& transaction) {
  std::int64_t version = 0;
  transaction.forEachRow(sql::kSchemaVersion, {}, [&](const store::CurrentRow& row) {
    const store::Target targets[] = {store::Target(&version)};
    row.scanInto(targets);
  });
  return static_cast<int>(version);
}

}  // namespace

EarnedFrom earnedFromOn(store::Database& db) {
  return hasSchema(db, store::kHistoryScaleVersion) ? EarnedFrom::keptTotalsWhereExact : EarnedFrom::rows;
}

BalanceReply balanceIn(store::WriteTransaction& transaction, EarnedFrom source, std::int64_t uid) {
  const SpentFrom spentSource =
      spentFrom(source, source == EarnedFrom::keptTotalsWhereExact &&
                            schemaVersionIn(transaction) >= store::kRedemptionTotalsVersion);
  return readBalance(
      [&transaction](std::string_view sql, std::int64_t user,
                     const std::function<void(const ScanRow&)>& each) {
        transaction.forEachRow(sql, {user}, [&each](const store::CurrentRow& row) {
          each([&row](std::span<const store::Target> targets) { row.scanInto(targets); });
        });
      },
      source, spentSource, uid);
}

BalanceReply balanceOf(store::Database& db, std::int64_t uid) {
  const EarnedFrom source = earnedFromOn(db);
  const SpentFrom spentSource = spentFrom(source, hasSchema(db, store::kRedemptionTotalsVersion));
  return readBalance(
      [&db](std::string_view sql, std::int64_t user, const std::function<void(const ScanRow&)>& each) {
        const store::Argument arguments[] = {user};
        store::Rows rows = store::query(db, sql, arguments);
        while (rows.next()) {
          each([&rows](std::span<const store::Target> targets) { rows.scanInto(targets); });
        }
        if (const store::Error* failed = rows.error()) throw *failed;
      },
      source, spentSource, uid);
}

}  // namespace tally::api
