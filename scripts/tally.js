// The Tally page: wires its areas (sign-in and session, the score,
// activities, rewards, history, approvals, leaderboard, account, points over
// time, export and manage) and the message bar to what they share.
// Everything in `page` but the format and the message bar belongs to the
// signed-in user and goes when they do.
import * as api from "./api.js";
import { createActivities } from "./activities.js";
import { createExport } from "./export.js";
import { seriesColour } from "./chart.js";
import { makeFormat } from "./format.js";
import { createHistory } from "./history.js";
import { createScores } from "./leaderboard.js";
import { createMessageBar } from "./message-bar.js";
import { createApprovals } from "./approvals.js";
import { createRewards, emptyRewards } from "./rewards.js";
import { SESSION_ENDED, failure, removedUserName, sessionEnded } from "./messages.js";
import { createSession } from "./session.js";
import { createAccount } from "./account.js";
import { createManage } from "./manage.js";
import { activePeople, bonusLabel, reasonKey, reasonMap, reasonsSpan, rowsWithoutReason } from "./manage-rules.js";

const page = {
  format: makeFormat(),
  messages: createMessageBar(),
  user: null,        // { uid, name, role } of the session
  tasks: [],
  users: [],
  history: [],       // the pages of rows loaded so far, newest first, as the service lists them
  historyNext: null, // the cursor of the next page, or null when every row is loaded
  rewards: emptyRewards(),  // the shelf, the balance, the redemptions and claims, the marked activities
  generation: 0,     // bumped whenever the user changes, so that late replies are dropped
  periods: null,     // a promise of the household's periods of now (see currentPeriods)
  periodsUntil: 0,   // when the day of those periods ends

  // The household's day, week and month that hold now, as the service
  // counts them (a promise of GET /getPeriods): asked once for the scores and
  // the rewards alike, and again when the day it was asked in is over, so
  // that a Done asks for no more than the totals it changes.
  currentPeriods() {
    if (page.periods === null || Date.now() >= page.periodsUntil) {
      const asked = api.getPeriods();
      page.periods = asked;
      page.periodsUntil = Infinity;
      asked.then(
        (periods) => { if (page.periods === asked) page.periodsUntil = Date.parse(periods.dayTo); },
        () => { if (page.periods === asked) page.periods = null; },
      );
    }
    return page.periods;
  },

  userName(uid) {
    if (page.user && uid === page.user.uid) return page.user.name;
    return page.users.find((user) => user.uid === uid)?.name ?? removedUserName(uid);
  },

  offered: null,     // the activities offered for "Done", in order (null on an older file: every one)
  people: [],        // everyone with whether they may sign in
  bonusReasons: new Map(),  // the reasons of the bonuses among the rows loaded, by reasonKey

  // Adds to `into` the reasons of the bonuses among `rows` that it lacks,
  // asking only for the span of time they cover, a page as long as they are
  // many, and the next page only while one of them is still missing (the
  // span may hold other people's); an older file (503) has none. A failure
  // is told and leaves them out.
  async learnReasons(rows, into = page.bonusReasons) {
    const wanted = rowsWithoutReason(rows, into);
    const span = reasonsSpan(wanted);
    if (span === null) return;
    const missing = () => wanted.some((row) => !into.has(reasonKey(row.uid, row.time)));
    let ask = { ...span, limit: Math.min(api.MOST_PAGE_ROWS, wanted.length) };
    for (;;) {
      const loaded = await page.load([optional(() => api.getBonusReasonsPage(ask), { rows: [], next: null })]);
      if (loaded === null) return;
      const [{ rows: reasons, next }] = loaded;
      for (const [key, reason] of reasonMap(reasons)) into.set(key, reason);
      if (next === null || !missing()) return;
      ask = { ...span, limit: api.MOST_PAGE_ROWS, before: next };
    }
  },

  // Whom "Record for" offers: those who may sign in.
  recordable() {
    return page.people.length > 0 ? activePeople(page.people) : page.users;
  },

  // The history's name of a row: its activity, or a bonus with its reason.
  rowName(row) {
    return row.tid === 0 ? bonusLabel(row, page.bonusReasons) : page.taskName(row.tid);
  },

  taskName(tid) {
    return page.tasks.find((task) => task.tid === tid)?.name ?? `Activity ${tid}`;
  },

  colourOf(uid) {
    const position = page.users.findIndex((user) => user.uid === uid);
    return seriesColour(position >= 0 ? position : page.users.length + Math.abs(uid));
  },

  // Answers a failed call: a 401 brings back the sign-in form, anything else
  // is told in the words `wording` finds for it.
  failed(error, wording = failure) {
    if (sessionEnded(error)) {
      page.leave(SESSION_ENDED);
      return;
    }
    if (!(error instanceof api.ApiError || error instanceof api.NetworkError)) console.error(error);
    page.messages.show(wording(error), { kind: "error" });
  },

  // Runs the calls in `loads` together; gives their results, or null after
  // handling the first failure (a 401 before any other) or when the user
  // changed meanwhile.
  async load(loads) {
    const generation = page.generation;
    const results = await Promise.allSettled(loads.map((load) => load()));
    if (generation !== page.generation) return null;
    const failures = results.filter((result) => result.status === "rejected").map((result) => result.reason);
    if (failures.length > 0) {
      page.failed(failures.find(sessionEnded) ?? failures[0]);
      return null;
    }
    return results.map((result) => result.value);
  },

  // After a completion or an undo: what it changes, and no more. The
  // activities offered and the rewards' lists stay as they are (a bonus
  // among the newest rows brings its reason); only the points to spend
  // move with the points.
  async changed() {
    await Promise.all([refreshHistory(), scores.refresh(), refreshBalance()]);
  },

  // After a redemption, a claim or a decision: the rewards and the queue as
  // well (an approved claim is a completion).
  rewardsChanged: () => Promise.all([refreshHistory(), scores.refresh(), refreshRewards()]),

  // After an admin's change in Manage: people, activities and reasons may
  // all differ, so everything is loaded again.
  managed: () => refreshAll(),
  needsApproval: (tid) => rewards.needsApproval(tid),
  claim: (task, button) => rewards.claim(task, button),

  undo: (target, button) => history.undo(target, button),

  async enter(user) {
    forget();
    page.user = user;
    session.showApp(user);
    await refreshAll();
  },

  leave(problem) {
    forget();
    session.showSignIn(problem);
  },
};

const session = createSession(page);
const activities = createActivities(page);
const history = createHistory(page);
const scores = createScores(page);
const account = createAccount(page);
const manage = createManage(page);
const exports = createExport(page);
const rewards = createRewards(page);
const approvals = createApprovals(page);

// Nothing of the last user stays: not their data, choices, forms or messages.
function forget() {
  page.generation += 1;
  page.user = null;
  page.tasks = [];
  page.users = [];
  page.history = [];
  page.historyNext = null;
  page.rewards = emptyRewards();
  page.periods = null;
  page.messages.hide();
  activities.reset();
  history.reset();
  scores.reset();
  page.offered = null;
  page.people = [];
  page.bonusReasons = new Map();
  account.reset();
  manage.reset();
  exports.reset();
  rewards.reset();
  approvals.reset();
}

// The reads of the management routes; an older file (503) goes without them.
const optional = (load, fallback) => async () => {
  try {
    return await load();
  } catch (error) {
    if (error instanceof api.ApiError && error.status === 503) return fallback;
    throw error;
  }
};

// Loads everything again; `recheck` asks first whose the session is now,
// as another tab may have signed out and someone else in with the same cookie.
async function refreshAll({ recheck = false } = {}) {
  const whose = recheck ? api.getSession : async () => page.user;
  const loaded = await page.load([whose, api.getTasks, api.getUsers, history.firstPages,
    optional(() => api.getActivities(), null), optional(api.getPeople, [])]);
  if (loaded === null) return;
  const [user, tasks, users, pages, offered, people] = loaded;
  if (user.uid !== page.user.uid) {
    await page.enter(user);
    return;
  }
  // Everything else is loaded afresh, so the reasons are too: those of the
  // rows shown.
  const generation = page.generation;
  const reasons = new Map();
  await page.learnReasons(pages.rows, reasons);
  if (generation !== page.generation) return;
  [page.tasks, page.users, page.history, page.historyNext] = [tasks, users, pages.rows, pages.next];
  // An admin may have renamed the signed-in person (themselves, say): the
  // header says the name the service has now.
  const me = users.find((user) => user.uid === page.user.uid);
  if (me && me.name !== page.user.name) {
    page.user = { ...page.user, name: me.name };
    session.showApp(page.user);
  }
  [page.offered, page.people, page.bonusReasons] = [offered, people, reasons];
  activities.render();
  history.render();
  exports.render();
  await Promise.all([scores.refresh(), account.render(), manage.render(), refreshRewards()]);
}

async function refreshRewards() {
  const loaded = await rewards.load();
  if (loaded === null) return;
  const marksBefore = [...page.rewards.marked].join();
  page.rewards = loaded;
  rewards.render();
  approvals.render();
  // Which activities wait for approval shows on them; the list is drawn
  // again only when that changed, so that the focus stays where it was.
  if ([...loaded.marked].join() !== marksBefore) activities.renderTasks();
}

async function refreshBalance() {
  const balance = await rewards.loadBalance();
  if (balance === null) return;
  page.rewards = { ...page.rewards, balance };
  rewards.render();
}

// The newest rows again. The list of activities is not drawn again, so that
// the focus stays on the Done just pressed.
async function refreshHistory() {
  const loaded = await page.load([history.firstPages]);
  if (loaded === null) return;
  const [{ rows, next }] = loaded;
  const generation = page.generation;
  await page.learnReasons(rows);
  if (generation !== page.generation) return;
  [page.history, page.historyNext] = [rows, next];
  history.render();
}

// Others keep score too: coming back to the page shows what they did meanwhile.
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible" && page.user !== null) refreshAll({ recheck: true });
});

if (!account.offerLink()) session.start();
