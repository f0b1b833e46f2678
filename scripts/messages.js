// Plain words for what happened and what went wrong, for people rather than
// programs. No DOM here.
import { ApiError, NetworkError } from "./api.js";

export const SESSION_ENDED = "Your session has ended. Please sign in again.";
export const SIGNED_OUT = "You have signed out.";

// The name shown for a uid that no user has any more: a removed user whose
// completions stay in the history. A uid is never given to anyone else.
export function removedUserName(uid) {
  return `Removed user ${uid}`;
}

export function minutesText(seconds) {
  const minutes = Math.max(1, Math.ceil(seconds / 60));
  return minutes === 1 ? "1 minute" : `${minutes} minutes`;
}

// What to tell the person when signing in failed.
export function signInFailure(error) {
  if (error instanceof ApiError) {
    if (error.status === 404) return "Wrong name or password.";
    if (error.status === 429) {
      const wait = error.retryAfterSeconds ?? 15 * 60;
      return `Too many attempts to sign in. Try again in ${minutesText(wait)}.`;
    }
    if (error.status === 400) return "Tally could not read that. Please check the name and password.";
  }
  return failure(error);
}

// What to tell the person when any other call failed.
export function failure(error) {
  if (error instanceof NetworkError) return "Tally cannot be reached. Check your connection and try again.";
  if (!(error instanceof ApiError)) return "Something went wrong on this page. Please reload it.";
  switch (error.status) {
    case 304:
      return "The database is busy, so nothing was saved. Please try again in a moment.";
    case 400:
      return "Tally could not read that request.";
    case 401:
      return SESSION_ENDED;
    case 403:
      return "You are not allowed to do that.";
    case 404:
      return "Some of Tally's data could not be read. Please tell whoever runs it.";
    case 429:
      return `Too many attempts. Try again in ${minutesText(error.retryAfterSeconds ?? 60)}.`;
    default:
      return "Tally had a problem on the server. Please try again later.";
  }
}

export function sessionEnded(error) {
  return error instanceof ApiError && error.status === 401;
}

// The sentence a refusal's body gives for the person ({ field, message } or
// { reason, message }), or null.
function refusalMessage(error) {
  const message = error instanceof ApiError ? error.detail?.message : undefined;
  return typeof message === "string" && message !== "" ? message : null;
}

// What to tell the person when a "Done" failed: the service's own words for
// a refusal (a retired activity, a time off this device's clock), else as
// any other call.
export function doneFailure(error) {
  return refusalMessage(error) ?? failure(error);
}

// What to tell the person when undoing a completion failed.
export function undoFailure(error) {
  if (error instanceof ApiError) {
    switch (error.status) {
      case 403:
        return refusalMessage(error) ?? "Only an admin can undo what someone else recorded.";
      case 404:
        return "That entry is no longer in the history, so there is nothing to undo.";
      case 409:
        return "That was undone already.";
      case 422:
        return "That can no longer be undone: only what was recorded in the last 10 minutes can be.";
      default:
        break;
    }
  }
  return failure(error);
}

// "Done: Wash the dishes, 5 points." for oneself; "Done: Wash the dishes for
// sam, 5 points." for someone else.
export function doneText({ who, mine, what, points }, format) {
  return `Done: ${what}${mine ? "" : ` for ${who}`}, ${format.points(points)}.`;
}

// "Undone: Wash the dishes for sam, 5 points taken off." (or "for you"). A
// penalty undone gives its points back; an entry of no points changes no total.
export function undoneText({ who, mine, what, points }, format) {
  const change = points > 0
    ? `${format.points(points)} taken off`
    : points < 0 ? `${format.points(-points)} given back` : "no points changed";
  return `Undone: ${what} for ${mine ? "you" : who}, ${change}.`;
}

// The rewards and approvals.

// "Spent 20 points on Screen time." or, when it waits, "Asked for Screen
// time: 20 points are held until an admin approves."
export function redeemedText(line, format) {
  if (line.state === "pending") {
    return `Asked for ${line.rewardName}: ${format.points(line.cost)} held until an admin approves.`;
  }
  return `Spent ${format.points(line.cost)} on ${line.rewardName}.`;
}

export function redemptionUndoneText(line, format) {
  return `Undone: ${line.rewardName}. ${format.points(line.cost)} back to spend.`;
}

export function claimedText(name, points, format) {
  return `Done: ${name}. It waits for an admin's approval before its ${format.points(points)} count.`;
}

export function withdrawnText(name) {
  return `Withdrawn: ${name}. It no longer waits for an admin and gives no points.`;
}

// "Approved: Screen time for robin." / "Declined: Homework for robin."
export function decidedText(decision, what, who) {
  return `${decision === "approve" ? "Approved" : "Declined"}: ${what} for ${who}.`;
}

// "Accepted “Feed the cat”: it is an activity now, worth 3 points." /
// "Declined the suggestion “Feed the cat”."
export function suggestionAnsweredText(suggestion, accepted, format) {
  return accepted
    ? `Accepted “${suggestion.name}”: it is an activity now, worth ${format.points(suggestion.points)}.`
    : `Declined the suggestion “${suggestion.name}”.`;
}
