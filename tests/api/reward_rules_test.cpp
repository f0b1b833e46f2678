/*
 * Checks the reward rules as plain functions, with no database and no real clock: the current time
 * is always an argument. The rules cover where a limit's period begins, which reward fields are
 * accepted, and who may undo a redemption or withdraw a claim. An empty optional means allowed,
 * while a refusal carries the details a caller needs, such as a field, or a status with a short
 * reason. checkReward and reasonProblem also tidy their argument in place, so their tests look at
 * the value afterwards too. The last test ties JSON decoding errors to the same kind of refusal.
 */
#include "api/rewards/reward_rules.hpp"
#include "api/rewards/rewards_form.hpp"
#include "base/iso_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tally::api {
namespace {

// The parsed value is dereferenced unchecked, so every text passed in must be a valid instant.
std::chrono::system_clock::time_point at(const char* iso) { return *base::parseInstant(iso); }

// A week goes back to the latest Monday, however many days that takes. 2024-03-01 is a Friday, so
// its week starts four days earlier, on February 26, with February 29 counted in between. One
// millisecond before a boundary still belongs to the old period, while the boundary itself opens
// the new one.
TEST(RewardPeriod, WeeksStartOnMondayAndMonthsOnTheFirstAtMidnightUtc) {
  struct Case {
    const char* now;
    const char* period;
    const char* start;
  };
  const std::vector<Case> cases = {
      {"2026-12-21T08:00:00.000Z", "week", "2026-12-21T00:00:00.000Z"},  // a Monday
      {"2026-12-20T23:59:59.999Z", "week", "2026-12-14T00:00:00.000Z"},  // the Sunday before
      {"2027-01-02T12:00:00.000Z", "week", "2026-12-28T00:00:00.000Z"},  // across the year
      {"2024-03-01T00:00:00.000Z", "week", "2024-02-26T00:00:00.000Z"},  // across a leap day
      {"2026-12-21T08:00:00.000Z", "month", "2026-12-01T00:00:00.000Z"},
      {"2026-12-01T00:00:00.000Z", "month", "2026-12-01T00:00:00.000Z"},  // the boundary itself
      {"2026-11-30T23:59:59.999Z", "month", "2026-11-01T00:00:00.000Z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(periodStart(c.period, at(c.now)), c.start) << c.now << " " << c.period;
}

// Every part keeps its leading zeros and the milliseconds keep three digits, so texts of equal
// length sort in time order.
TEST(RewardPeriod, TimesAreWrittenAsTheHistoryWritesThem) {
  EXPECT_EQ(base::isoText(at("2026-01-02T03:04:05.006Z")), "2026-01-02T03:04:05.006Z");
  EXPECT_EQ(base::isoText(at("2026-12-31T23:59:59.999Z")), "2026-12-31T23:59:59.999Z");
}

TEST(RewardCheck, RefusesTheFirstBadFieldAndTidiesAGoodReward) {
  struct Case {
    Reward reward;
    std::string field;  // empty: accepted
  };
  // The defaults leave approval and retirement off, so a case names them only when it tests them.
  // The id is 0 throughout and plays no part here.
  const auto make = [](std::string name, std::int64_t cost, std::int64_t stock, std::int64_t limit,
                       std::string period, std::int64_t approval = 0, std::int64_t retired = 0) {
    return Reward{0, std::move(name), cost, stock, limit, std::move(period), approval, retired};
  };
  // The accepted rows sit on the edges and the refused ones just past them: cost runs from 0 to
  // 1,000,000, stock from -1 to 1,000,000 and the limit from 0 to 1000. A period is needed only
  // with a limit above 0, and must then be a known one: "day" is refused.
  const std::vector<Case> cases = {
      {make("Screen time", 20, -1, 0, ""), ""},
      {make("Free pick", 0, 0, 1, "week"), ""},
      {make("Big one", 1'000'000, 1'000'000, 1000, "month", 1, 1), ""},
      {make("", 20, -1, 0, ""), "name"},
      {make("  \t", 20, -1, 0, ""), "name"},
      {make(std::string(65, 'x'), 20, -1, 0, ""), "name"},
      {make("Ok", -1, -1, 0, ""), "cost"},
      {make("Ok", 1'000'001, -1, 0, ""), "cost"},
      {make("Ok", 5, -2, 0, ""), "stock"},
      {make("Ok", 5, 1'000'001, 0, ""), "stock"},
      {make("Ok", 5, -1, -1, ""), "limit"},
      {make("Ok", 5, -1, 1001, "week"), "limit"},
      {make("Ok", 5, -1, 2, ""), "period"},
      {make("Ok", 5, -1, 2, "day"), "period"},
      {make("Ok", 5, -1, 0, "", 2), "needsApproval"},
      {make("Ok", 5, -1, 0, "", 0, -1), "retired"},
  };
  // Taken by copy because checkReward may change the reward it is given, and the table is const.
  for (Case c : cases) {
    const auto refusal = checkReward(c.reward);
    EXPECT_EQ(refusal ? refusal->field : "", c.field) << c.reward.name << " " << c.reward.cost;
    if (refusal) {
      EXPECT_FALSE(refusal->message.empty());
    }
  }
  // The limit of 0 makes the valid period "month" meaningless, so the check clears it instead of
  // refusing the reward.
  Reward tidy = make("  Pick the dinner ", 10, -1, 0, "month");
  ASSERT_FALSE(checkReward(tidy));
  EXPECT_EQ(tidy.name, "Pick the dinner");
  EXPECT_EQ(tidy.period, "") << "no limit, no period";
}

TEST(RewardCheck, NamesMatchIgnoringCaseAndReasonsAreShortPlainSentences) {
  EXPECT_TRUE(sameName("Screen Time", "screen time"));
  EXPECT_FALSE(sameName("Screen time", "Screen times"));
  // A named string, since reasonProblem trims it in place. An empty reason is accepted, but a line
  // break or 201 characters is not.
  std::string reason = "  not this week ";
  EXPECT_FALSE(reasonProblem(reason));
  EXPECT_EQ(reason, "not this week");
  std::string empty;
  EXPECT_FALSE(reasonProblem(empty));
  std::string broken = "two\nlines";
  EXPECT_TRUE(reasonProblem(broken));
  std::string longOne(201, 'x');
  EXPECT_TRUE(reasonProblem(longOne));
}

// The minute is inclusive: made at 08:00:00.000, a spent line can be undone by its owner at
// 08:01:00.000 but is "late" a millisecond later. Approval closes it to the owner even within the
// minute. An admin has no time limit, yet is still refused on a declined line, because it no
// longer counts.
TEST(RedemptionUndo, OwnersWithinAMinuteUnlessApprovedAdminsWhileItCounts) {
  struct Case {
    const char* state;
    bool admin;
    bool owner;
    const char* now;
    std::optional<int> status;  // nothing: allowed
    const char* reason;
  };
  const char* made = "2026-12-21T08:00:00.000Z";
  const std::vector<Case> cases = {
      {"spent", false, true, "2026-12-21T08:00:59.999Z", std::nullopt, ""},
      {"spent", false, true, "2026-12-21T08:01:00.000Z", std::nullopt, ""},
      {"spent", false, true, "2026-12-21T08:01:00.001Z", 409, "late"},
      // Used and then given back: a mis-tap is noticed within the minute.
      {"spent", false, true, "2026-12-21T08:09:00.000Z", 409, "late"},
      {"pending", false, true, "2026-12-21T08:00:30.000Z", std::nullopt, ""},
      {"pending", false, true, "2026-12-21T08:05:00.000Z", 409, "late"},
      {"spent", true, true, "2027-03-01T00:00:00.000Z", std::nullopt, ""},
      {"approved", false, true, "2026-12-21T08:01:00.000Z", 409, "approved"},
      {"spent", false, false, "2026-12-21T08:01:00.000Z", 403, "not-yours"},
      {"approved", true, false, "2027-03-01T00:00:00.000Z", std::nullopt, ""},
      {"pending", true, false, "2027-03-01T00:00:00.000Z", std::nullopt, ""},
      {"declined", true, false, "2026-12-21T08:01:00.000Z", 409, "decided"},
      {"undone", false, true, "2026-12-21T08:01:00.000Z", 409, "decided"},
  };
  for (const Case& c : cases) {
    // Only the time and state are set; whether the caller is an admin or the owner is passed
    // separately, not worked out from the line.
    Redemption line;
    line.time = made;
    line.state = c.state;
    const auto refusal = undoRefusal(line, {c.admin, c.owner, at(c.now)});
    SCOPED_TRACE(std::string(c.state) + " " + c.now);
    // Has to be an ASSERT: past it, a refusal guarantees that the case holds a status to
    // dereference.
    ASSERT_EQ(refusal.has_value(), c.status.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->status, *c.status);
      EXPECT_EQ(refusal->reason, c.reason);
    }
  }
}

TEST(ClaimWithdrawal, OnlyItsOwnerWhileItIsPending) {
  struct Case {
    const char* state;
    std::int64_t caller;
    std::optional<int> status;  // nothing: allowed
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"pending", 1, std::nullopt, ""},
      {"pending", 2, 403, "not-yours"},
      {"approved", 1, 409, "decided"},
      {"declined", 1, 409, "decided"},
      {"withdrawn", 1, 409, "decided"},
      // Someone else's claim is not theirs to ask about, decided or not.
      {"approved", 2, 403, "not-yours"},
      {"withdrawn", 2, 403, "not-yours"},
  };
  for (const Case& c : cases) {
    Claim claim;
    // Makes caller 1 the owner and caller 2 the stranger in the table.
    claim.uid = 1;
    claim.state = c.state;
    SCOPED_TRACE(std::string(c.state) + " by " + std::to_string(c.caller));
    const auto refusal = withdrawRefusal(claim, c.caller);
    ASSERT_EQ(refusal.has_value(), c.status.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->status, *c.status);
      EXPECT_EQ(refusal->reason, c.reason);
      EXPECT_FALSE(refusal->message.empty());
    }
  }
}

TEST(RewardForms, ADecodingFailureNamesItsField) {
  struct Case {
    const char* body;
    const char* field;
  };
  // An error inside the object names the member, while text that is no object, is cut short or is
  // empty names "body". The overlong period already fails in decoding, before checkReward would
  // run.
  const std::vector<Case> cases = {
      {R"({"cost":"ten"})", "cost"},
      {R"({"cost":1.5})", "cost"},
      {R"({"name":7})", "name"},
      {R"({"period":"a very long period text"})", "period"},
      {"[1]", "body"},
      {"{", "body"},
      {"", "body"},
  };
  for (const Case& c : cases) {
    // A fresh reward for each body, so that nothing decoded from one case carries over into the
    // next.
    Reward reward;
    const json::DecodeResult result = json::decodeJson(c.body, reward);
    ASSERT_FALSE(result.ok()) << c.body;
    EXPECT_EQ(refusalOfDecoding(result).field, c.field) << c.body;
  }
}

}  // namespace
}  // namespace tally::api
