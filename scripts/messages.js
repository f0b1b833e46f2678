// Plain words for what went wrong, for people rather than programs.
import { ApiError, NetworkError } from "./api.js";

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
      return "Your session has ended. Please sign in again.";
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
