#include "api/balance.hpp"

#include "api/sum.hpp"
#include "store/query.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tally::api {

namespace {

// Runs a query of one uid argument and hands each row's scanner to `each`,
// whether the query runs in a write transaction or on its own.
using ScanRow = std::function<void(std::span<const store::Target>)>;
using RunQuery = std::function<void(std::string_view sql, std::int64_t uid, const std::function<void(const ScanRow&)>&)>;

// What a person earned: the one place it is counted, so that a table of
// totals can take its place. SQLite's SUM() fails on an overflow; the rows
// are counted per amount and added up exactly.
constexpr std::string_view kEarnedSql =
    "SELECT pointsGained, COUNT(*) FROM history WHERE uid = ? GROUP BY pointsGained";
// Costs are within kMostPoints each, so their sum fits.
constexpr std::string_view kSpendingSql =
    "SELECT state, SUM(cost) FROM redemptions WHERE uid = ? AND state IN ('pending', 'spent', 'approved') "
    "GROUP BY state";

balanceData readBalance(const RunQuery& run, std::int64_t uid) {
  ExactSum earned;
  run(kEarnedSql, uid, [&](const ScanRow& scan) {
    std::int64_t points = 0;
    std::int64_t times = 0;
    const store::Target targets[] = {store::Target(&points), store::Target(&times)};
    scan(targets);
    earned.add(points, times);
  });
  balanceData balance;
  balance.UID = uid;
  run(kSpendingSql, uid, [&](const ScanRow& scan) {
    std::string state;
    std::int64_t sum = 0;
    const store::Target targets[] = {store::Target(&state), store::Target(&sum)};
    scan(targets);
    (state == "pending" ? balance.Held : balance.Spent) += sum;
  });
  balance.Earned = earned.saturated();
  ExactSum left = earned;
  left.add(-balance.Held, 1);
  left.add(-balance.Spent, 1);
  balance.Balance = left.saturated();
  return balance;
}

}  // namespace

balanceData balanceIn(store::WriteTransaction& transaction, std::int64_t uid) {
  return readBalance(
      [&transaction](std::string_view sql, std::int64_t user, const std::function<void(const ScanRow&)>& each) {
        transaction.forEachRow(sql, {user}, [&each](const store::CurrentRow& row) {
          each([&row](std::span<const store::Target> targets) { row.scan(targets); });
        });
      },
      uid);
}

balanceData balanceOf(store::Database& db, std::int64_t uid) {
  return readBalance(
      [&db](std::string_view sql, std::int64_t user, const std::function<void(const ScanRow&)>& each) {
        const store::Argument arguments[] = {user};
        store::Rows rows = store::Query(db, sql, arguments);
        while (rows.Next()) {
          each([&rows](std::span<const store::Target> targets) { rows.scan(targets); });
        }
        if (const store::Error* failed = rows.Err()) throw *failed;
      },
      uid);
}

}  // namespace tally::api
