#pragma once

#include "api/rewards/reward_records.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tally::api {

// The rules of the catalogue and of undoing a redemption, apart from the
// store so that they can be checked alone.

// Whatever the catalogue takes per person and period.
inline constexpr std::int64_t kMostPerPeriod = 1000;

// The first field of `reward` that breaks a rule, with a sentence for the
// person; nothing when it is fine, and then its name is trimmed and its
// period cleared when there is no limit. Cost 0 to kMostPoints; stock -1 (no
// end) or 0 to kMostPoints; limit 0 (none) to kMostPerPeriod, with a period
// of "week" or "month"; flags 0 or 1. Uniqueness is the store's.
struct FieldRefusal {
  std::string field;
  std::string message;
};
std::optional<FieldRefusal> checkReward(Reward& reward);

// A decision's reason: trimmed, at most kMostReasonCharacters characters,
// no control characters. Gives the sentence for the person when it breaks
// that, and trims `reason` in place otherwise.
inline constexpr std::size_t kMostReasonCharacters = 200;
std::optional<std::string> reasonProblem(std::string& reason);

// Whether two names are the same name, by base::nameKey.
bool sameName(std::string_view a, std::string_view b);

// Who asks to undo a redemption, and when.
struct UndoRequest {
  bool admin = false;
  bool owner = false;
  std::chrono::system_clock::time_point now;
};

// How long a person may undo their own redemption: long enough to take back
// a mis-tap, too short to take the points back after using the reward. An
// admin undoes one at any time.
inline constexpr std::chrono::minutes kRedemptionUndoWindow{1};

// Why `line` cannot be undone by `request`: {status, reason, message} for
// refuseState; nothing when it can. An admin undoes any line that still
// counts (pending, spent, approved); its owner only a pending or spent one
// within kRedemptionUndoWindow of its time; anyone else nobody's.
// A refusal for refuseState.
struct StateChangeRefusal {
  int status = 409;
  std::string reason;
  std::string message;
};
std::optional<StateChangeRefusal> undoRefusal(const Redemption& line, const UndoRequest& request);

// Why the person `callerUid` cannot withdraw `claim`: 403 "not-yours" for
// anyone but the person who claimed it, admins too (an admin declines a
// claim instead), whatever its state; 409 "decided" for its owner once it is
// no longer pending. Nothing when they can.
std::optional<StateChangeRefusal> withdrawRefusal(const Claim& claim, std::int64_t callerUid);

}  // namespace tally::api
