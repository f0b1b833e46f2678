// The rules the Rewards and Approvals cards show, without DOM code. The
// service enforces each of them again; these only keep the page from
// offering what it would refuse.

// A member's own undo is for a mis-tap; an admin undoes at any time.
export const REDEMPTION_UNDO_MS = 60 * 1000;
// Pending redemptions and claims of the admins' queue asked for at a time.
export const QUEUE_PAGE = 50;
const COUNTING = new Set(["pending", "spent", "approved"]);

// Whether a redemption still counts against the balance, stock and limits.
export function counts(line) {
  return COUNTING.has(line.state);
}

// The start of the limit period holding `now`, as the service counts it:
// the household's week or month from `periods` (GET /getPeriods of now), and
// without them Monday 00:00 UTC for a week, the 1st at 00:00 UTC for a month.
export function limitPeriodStart(period, now, periods = null) {
  if (periods !== null) return new Date(period === "month" ? periods.monthFrom : periods.weekFrom);
  const day = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate()));
  if (period === "month") return new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), 1));
  const sinceMonday = (day.getUTCDay() + 6) % 7;
  return new Date(day.getTime() - sinceMonday * 24 * 60 * 60 * 1000);
}

// The earlier start of the two limit periods holding `now`: the person's
// lines since then are all that the limits of any reward count.
export function limitPeriodsStart(now, periods = null) {
  return new Date(Math.min(limitPeriodStart("week", now, periods).getTime(),
    limitPeriodStart("month", now, periods).getTime()));
}

// How many of `reward` the person `uid` has in its limit's current period.
export function usedInPeriod(reward, lines, uid, now, periods = null) {
  if (reward.limit <= 0) return 0;
  const start = limitPeriodStart(reward.period, now, periods).getTime();
  return lines.filter((line) => line.uid === uid && line.rewardId === reward.id && counts(line) &&
    Date.parse(line.time) >= start).length;
}

function timesText(n) {
  return n === 1 ? "once" : n === 2 ? "twice" : `${n} times`;
}

// What stands in the way of redeeming `reward` now, in words; null when
// nothing. `periods` as for limitPeriodStart.
export function redeemBlock(reward, balance, lines, uid, now, format, periods = null) {
  if (reward.retired) return "Not on offer.";
  if (reward.stock === 0) return "None left.";
  if (reward.limit > 0 && usedInPeriod(reward, lines, uid, now, periods) >= reward.limit) {
    return `Had ${timesText(reward.limit)} this ${reward.period} already.`;
  }
  if (balance < reward.cost) return `Needs ${format.points(reward.cost - balance)} more.`;
  return null;
}

// "20 points · 3 left · once a week · needs approval".
export function shelfText(reward, format) {
  const parts = [format.points(reward.cost)];
  if (reward.stock >= 0) parts.push(`${format.number(reward.stock)} left`);
  if (reward.limit > 0) parts.push(`${timesText(reward.limit)} a ${reward.period}`);
  if (reward.needsApproval) parts.push("needs approval");
  return parts.join(" · ");
}

// Whether `user` may undo `line` at `now`: its owner a pending or spent one
// within a minute of its time, an admin any that still counts.
export function canUndoRedemption(line, user, now) {
  if (!user || !counts(line)) return false;
  if (user.role === "admin") return true;
  if (line.uid !== user.uid || line.state === "approved") return false;
  return now.getTime() - Date.parse(line.time) <= REDEMPTION_UNDO_MS;
}

// The text of the Undo of a redemption for `user`: a member's says how
// short a time it is there for.
export function redemptionUndoLabel(user) {
  return user?.role === "admin" ? "Undo" : "Undo (within 1 minute)";
}

const STATE_WORDS = {
  pending: "waiting for approval",
  spent: "",
  approved: "approved",
  declined: "declined",
  undone: "undone",
};

export function stateWords(state) {
  return STATE_WORDS[state] ?? state;
}

// "Robin spent 20 points on Screen time" ("You spent ..." for oneself). A
// line that waits, or that an admin declined, never spent its points.
export function spendingText(line, who, mine, format) {
  const verb = line.state === "pending" || line.state === "declined" ? "asked to spend" : "spent";
  return `${mine ? "You" : who} ${verb} ${format.points(line.cost)} on ${line.rewardName}`;
}

// What waits for an admin: pending redemptions and claims, oldest first.
export function queue(redemptions, claims) {
  const waiting = [
    ...redemptions.filter((line) => line.state === "pending").map((line) => ({ kind: "redemption", item: line })),
    ...claims.filter((claim) => claim.state === "pending").map((claim) => ({ kind: "claim", item: claim })),
  ];
  return waiting.sort((a, b) => Date.parse(a.item.time) - Date.parse(b.item.time) || a.item.id - b.item.id);
}

// The queue that the pages loaded of the pending redemptions and claims
// ({ rows, next } each, newest first) can show without a gap: oldest first,
// leaving out what is older than the oldest row loaded of a list that has
// pages still to load, since the other list's rows of that time would be
// shown without its own. `more`: whether a list has pages still to load.
export function shownQueue(redemptions, claims) {
  const oldestLoaded = (list) => (list.next === null || list.rows.length === 0
    ? -Infinity : Math.min(...list.rows.map((row) => Date.parse(row.time))));
  const since = Math.max(oldestLoaded(redemptions), oldestLoaded(claims));
  const waiting = queue(redemptions.rows, claims.rows).filter((entry) => !(Date.parse(entry.item.time) < since));
  return { waiting, more: redemptions.next !== null || claims.next !== null };
}

// The refusal's own sentence when the service gave one.
export function refusalText(error, fallback) {
  return error?.detail?.message ?? fallback(error);
}

// A reward form's values as the service takes them, or { field, message }.
export function rewardFromForm({ name, cost, stock, limit, period, needsApproval }) {
  const trimmed = name.trim();
  if (trimmed === "") return { field: "name", message: "Give the reward a name." };
  const whole = (text) => (text.trim() === "" ? null : Number(text));
  const costValue = whole(cost);
  if (costValue === null || !Number.isInteger(costValue) || costValue < 0 || costValue > 1000000) {
    return { field: "cost", message: "The cost is a whole number of points from 0 to 1,000,000." };
  }
  const stockValue = whole(stock);
  if (stockValue !== null && (!Number.isInteger(stockValue) || stockValue < 0 || stockValue > 1000000)) {
    return { field: "stock", message: "How many are left: a whole number, or empty for no end." };
  }
  const limitValue = whole(limit);
  if (limitValue !== null && (!Number.isInteger(limitValue) || limitValue < 0 || limitValue > 1000)) {
    return { field: "limit", message: "At most how many per person: from 1 to 1,000, or empty for no limit." };
  }
  return {
    reward: {
      name: trimmed,
      cost: costValue,
      stock: stockValue ?? -1,
      limit: limitValue ?? 0,
      period: limitValue ? period : "",
      needsApproval: needsApproval ? 1 : 0,
    },
  };
}

// Why an admin said no, in plain words: "Declined by sam: “Not finished”."
// or "Declined by sam, with no reason given."
export function declineText(item, decider) {
  const reason = (item.reason ?? "").trim();
  return reason === "" ? `Declined by ${decider}, with no reason given.` : `Declined by ${decider}: “${reason}”.`;
}

// How long a person's declined claims and redemptions stay in view.
export const DECLINED_SHOWN_MS = 7 * 24 * 60 * 60 * 1000;

// The person `uid`'s claims and redemptions declined in the last week, newest
// decision first, as { kind: "claim" | "redemption", item }.
export function recentlyDeclined(redemptions, claims, uid, now) {
  const recent = (item) => item.uid === uid && item.state === "declined" &&
    now.getTime() - Date.parse(item.decidedTime) <= DECLINED_SHOWN_MS;
  const found = [
    ...claims.filter(recent).map((item) => ({ kind: "claim", item })),
    ...redemptions.filter(recent).map((item) => ({ kind: "redemption", item })),
  ];
  return found.sort((a, b) => Date.parse(b.item.decidedTime) - Date.parse(a.item.decidedTime) ||
    b.item.id - a.item.id);
}

// The reward form's values for editing `reward`: the texts its inputs take
// (empty for no end of stock and no limit), the inverse of rewardFromForm.
export function formFromReward(reward) {
  return {
    name: reward.name,
    cost: String(reward.cost),
    stock: reward.stock < 0 ? "" : String(reward.stock),
    limit: reward.limit > 0 ? String(reward.limit) : "",
    period: reward.period === "month" ? "month" : "week",
    needsApproval: reward.needsApproval === 1,
  };
}

// The reward among `rewards` other than `exceptId` whose name is `name`,
// ignoring case and the spaces around it, as the service compares them; or
// undefined.
export function rewardNamed(rewards, name, exceptId = 0) {
  const wanted = name.trim().toLowerCase();
  return rewards.find((reward) => reward.id !== exceptId && reward.name.toLowerCase() === wanted);
}
