/*
 * Judges posted rewards and reasons, and whether a redemption may be undone or a claim withdrawn.
 * It works only on the values handed in, so callers load the line first; an empty optional means
 * allowed. The two input checks also rewrite their argument into the form to keep, but only when
 * it passes.
 */
#include "api/reward_rules.hpp"

#include "api/activities.hpp"
#include "api/iso_time.hpp"
#include "api/names.hpp"
#include "base/ascii.hpp"
#include "base/names.hpp"
#include "base/text.hpp"

namespace tally::api {

std::optional<FieldRefusal> checkReward(rewardData& reward) {
  const NameCheck name = checkName(reward.Name);
  if (!name.ok()) return FieldRefusal{"name", name.problem};
  if (reward.Cost < 0 || reward.Cost > kMostPoints) {
    return FieldRefusal{"cost", "The cost is a whole number of points from 0 to 1,000,000."};
  }
  if (reward.Stock < -1 || reward.Stock > kMostPoints) {
    return FieldRefusal{"stock", "The stock is how many are left, from 0 to 1,000,000, or -1 for no end."};
  }
  if (reward.Limit < 0 || reward.Limit > kMostPerPeriod) {
    return FieldRefusal{"limit", "The limit is from 1 to 1,000 per person, or 0 for none."};
  }
  // Only a positive limit needs a period; with limit 0 a period such as "year" passes here and is
  // cleared below.
  if (reward.Limit > 0 && reward.Period != "week" && reward.Period != "month") {
    return FieldRefusal{"period", "Choose a week or a month for the limit."};
  }
  if (reward.NeedsApproval != 0 && reward.NeedsApproval != 1) {
    return FieldRefusal{"needsApproval", "This is 1 (needs approval) or 0."};
  }
  if (reward.Retired != 0 && reward.Retired != 1) return FieldRefusal{"retired", "This is 1 (retired) or 0."};
  // Changed only after the last check, so a refused reward stays as posted.
  reward.Name = name.name;
  if (reward.Limit == 0) reward.Period.clear();
  return std::nullopt;
}

std::optional<std::string> reasonProblem(std::string& reason) {
  const std::string_view trimmed = base::trimWhitespace(reason);
  for (const char ch : trimmed) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count as
    // control characters without this cast.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) return "A reason cannot hold line breaks, tabs or other control characters.";
  }
  if (base::countCharacters(trimmed) > kMostReasonCharacters) return "A reason has at most 200 characters.";
  // `trimmed` points into `reason`, so it is copied out before the assignment overwrites it.
  reason = std::string(trimmed);
  return std::nullopt;
}

bool sameName(std::string_view a, std::string_view b) { return base::nameKey(a) == base::nameKey(b); }

// The state comes first, so even an admin cannot undo a line twice; ownership, approval and age
// bind only non-admins.
std::optional<StateChangeRefusal> undoRefusal(const redemptionData& line, const UndoRequest& request) {
  const bool counts = line.State == "pending" || line.State == "spent" || line.State == "approved";
  if (!counts) return StateChangeRefusal{409, "decided", "This redemption was " + line.State + " already."};
  if (request.admin) return std::nullopt;
  if (!request.owner) return StateChangeRefusal{403, "not-yours", "Only an admin can undo someone else's redemption."};
  if (line.State == "approved") {
    return StateChangeRefusal{409, "approved", "This redemption was approved; ask an admin to undo it."};
  }
  const std::optional<Instant> made = parseInstant(line.Time);
  // Drops the part below a millisecond, so an age of exactly the window, or a fraction of a
  // millisecond over, still passes.
  const Instant now = std::chrono::floor<std::chrono::milliseconds>(request.now);
  // A time that cannot be parsed is refused as late, which leaves the undo to an admin.
  if (!made || now - *made > kRedemptionUndoWindow) {
    return StateChangeRefusal{409, "late",
                              "Your own redemption can be undone in its first minute only; ask an admin now."};
  }
  return std::nullopt;
}

// Ownership is checked before state, so a caller who did not make the claim gets 403 whether or
// not it was decided.
std::optional<StateChangeRefusal> withdrawRefusal(const claimData& claim, std::int64_t callerUid) {
  if (claim.UID != callerUid) {
    return StateChangeRefusal{403, "not-yours",
                              "Only the person who claimed it can withdraw a claim; an admin declines it."};
  }
  if (claim.State != "pending") {
    return StateChangeRefusal{409, "decided", "This claim was " + claim.State + " already."};
  }
  return std::nullopt;
}

}  // namespace tally::api
