/*
 * Judges a posted reward, a decision's reason, and requests to undo a redemption or withdraw a
 * claim, from the values given alone. Each check gives the first rule that is broken, or nothing.
 * The two that also tidy their argument, checkReward and reasonProblem, do so only after their
 * last check, so refused input stays as it was posted.
 */
#include "api/rewards/reward_rules.hpp"

#include "api/common/names.hpp"
#include "base/ascii.hpp"
#include "base/iso_time.hpp"
#include "base/names.hpp"
#include "base/text.hpp"
#include "ledger/records.hpp"

namespace tally::api {

std::optional<FieldRefusal> checkReward(Reward& reward) {
  const NameCheck name = checkName(reward.name);
  if (!name.ok()) return FieldRefusal{"name", name.problem};
  if (reward.cost < 0 || reward.cost > ledger::kMostPoints) {
    return FieldRefusal{"cost", "The cost is a whole number of points from 0 to 1,000,000."};
  }
  if (reward.stock < -1 || reward.stock > ledger::kMostPoints) {
    return FieldRefusal{"stock", "The stock is how many are left, from 0 to 1,000,000, or -1 for no end."};
  }
  if (reward.limit < 0 || reward.limit > kMostPerPeriod) {
    return FieldRefusal{"limit", "The limit is from 1 to 1,000 per person, or 0 for none."};
  }
  // The period matters only with a limit: limit 0 with period "year" passes, and the period is
  // cleared below.
  if (reward.limit > 0 && reward.period != "week" && reward.period != "month") {
    return FieldRefusal{"period", "Choose a week or a month for the limit."};
  }
  if (reward.needsApproval != 0 && reward.needsApproval != 1) {
    return FieldRefusal{"needsApproval", "This is 1 (needs approval) or 0."};
  }
  if (reward.retired != 0 && reward.retired != 1) return FieldRefusal{"retired", "This is 1 (retired) or 0."};
  reward.name = name.name;
  // updateReward compares whole records, where a leftover period would look like an edit.
  if (reward.limit == 0) reward.period.clear();
  return std::nullopt;
}

std::optional<std::string> reasonProblem(std::string& reason) {
  const std::string_view trimmed = base::trimWhitespace(reason);
  for (const char ch : trimmed) {
    // Where char is signed, the bytes of characters beyond ASCII are negative and would pass for
    // control characters: 0xC3, the first byte of "é", would be -61, below 0x20.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f)
      return "A reason cannot hold line breaks, tabs or other control characters.";
  }
  // Counted in characters after trimming, not bytes: 200 times "é" is 400 bytes and still fits.
  if (base::countCharacters(trimmed) > kMostReasonCharacters) return "A reason has at most 200 characters.";
  // `trimmed` points into `reason`, so the text is copied out before it is replaced.
  reason = std::string(trimmed);
  return std::nullopt;
}

bool sameName(std::string_view a, std::string_view b) { return base::nameKey(a) == base::nameKey(b); }

std::optional<StateChangeRefusal> undoRefusal(const Redemption& line, const UndoRequest& request) {
  const bool counts = line.state == "pending" || line.state == "spent" || line.state == "approved";
  // The state comes before the person: anyone asking about an undone line gets this 409, not the
  // 403.
  if (!counts) return StateChangeRefusal{409, "decided", "This redemption was " + line.state + " already."};
  if (request.admin) return std::nullopt;
  if (!request.owner)
    return StateChangeRefusal{403, "not-yours", "Only an admin can undo someone else's redemption."};
  if (line.state == "approved") {
    return StateChangeRefusal{409, "approved", "This redemption was approved; ask an admin to undo it."};
  }
  const std::optional<base::Instant> made = base::parseInstant(line.time);
  const base::Instant now = std::chrono::floor<std::chrono::milliseconds>(request.now);
  // An age of exactly 60.000 seconds still passes and 60.001 is late. A stored time that cannot be
  // read counts as late too, which leaves the undo to an admin.
  if (!made || now - *made > kRedemptionUndoWindow) {
    return StateChangeRefusal{
        409, "late", "Your own redemption can be undone in its first minute only; ask an admin now."};
  }
  return std::nullopt;
}

std::optional<StateChangeRefusal> withdrawRefusal(const Claim& claim, std::int64_t callerUid) {
  // Here the person comes before the state, the other way round from undoRefusal.
  if (claim.uid != callerUid) {
    return StateChangeRefusal{403, "not-yours",
                              "Only the person who claimed it can withdraw a claim; an admin declines it."};
  }
  if (claim.state != "pending") {
    return StateChangeRefusal{409, "decided", "This claim was " + claim.state + " already."};
  }
  return std::nullopt;
}

}  // namespace tally::api
