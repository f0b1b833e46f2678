// Calls of the rewards and approvals routes. Refusals throw an ApiError
// whose `detail` holds the service's sentence for the person.
import { call, getListPage } from "./api.js";

export async function getRewards() {
  return (await call("GET", "/getRewards"))?.rewards ?? [];
}

export function getBalance() {
  return call("GET", "/getBalance");
}

// A page of the redemptions or claims ({ rows, next }, as getListPage
// gives): `ask` holds uid, from, to and state to keep, limit and before.
export const getRedemptionsPage = (ask) => getListPage("/getRedemptions", "redemptions", ask);
export const getClaimsPage = (ask) => getListPage("/getClaims", "claims", ask);

// The ids of the activities whose completions by members wait for approval.
export async function getApprovalActivities() {
  return ((await call("GET", "/getApprovalActivities"))?.activities ?? []).map((flag) => flag.tid);
}

export function addReward(reward) {
  return call("POST", "/addReward", reward);
}

export function updateReward(reward) {
  return call("POST", "/updateReward", reward);
}

export function redeemReward(rewardId) {
  return call("POST", "/redeemReward", { rewardId });
}

export function undoRedemption(id) {
  return call("POST", "/undoRedemption", { id });
}

// `decision`: "approve" or "decline".
export function decideRedemption(id, decision, reason = "") {
  return call("POST", "/decideRedemption", { id, decision, reason });
}

export function setActivityApproval(tid, needsApproval) {
  return call("POST", "/setActivityApproval", { tid, needsApproval: needsApproval ? 1 : 0 });
}

export function claimTask(tid) {
  return call("POST", "/claimTask", { tid });
}

export function decideClaim(id, decision, reason = "") {
  return call("POST", "/decideClaim", { id, decision, reason });
}

// One's own pending claim, taken back.
export function withdrawClaim(id) {
  return call("POST", "/withdrawClaim", { id });
}
