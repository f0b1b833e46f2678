// The Tally page: signing in and out, the activities, the history with undo,
// the leaderboard and the chart. The signed-in user is remembered for this
// tab in sessionStorage; the session cookie is what proves it, and a 401
// from the service ends it here too.
import * as api from "./api.js";
import { PointsChart, seriesColour } from "./chart.js";
import * as ledger from "./ledger.js";
import { failure, sessionEnded, signInFailure } from "./messages.js";
import { element, whenText, whileBusy } from "./view.js";

const USER_KEY = "tally.user";
const HISTORY_PAGE = 25;
const PERIOD_WORDS = { week: "this week", month: "this month", all: "in all" };

const $ = (id) => document.getElementById(id);

const state = {
  user: null,        // { uid, name, role } from the login reply
  tasks: [],
  users: [],
  history: [],       // rows as the service lists them
  period: "week",
  shown: HISTORY_PAGE,
  generation: 0,     // bumped on sign-in and sign-out, so late replies are dropped
};

let chart = null;
let messageTimer = 0;
let clockTimer = 0;

// ---- The signed-in user ----------------------------------------------------

function storedUser() {
  try {
    const user = JSON.parse(sessionStorage.getItem(USER_KEY));
    if (user && Number.isInteger(user.uid) && typeof user.name === "string") return user;
  } catch {
    // Unreadable: treat as signed out.
  }
  return null;
}

function keepUser(user) {
  state.user = user;
  try {
    sessionStorage.setItem(USER_KEY, JSON.stringify(user));
  } catch {
    // Storage refused (private mode): the page still works until a reload.
  }
}

function forgetUser() {
  state.user = null;
  state.tasks = [];
  state.users = [];
  state.history = [];
  state.shown = HISTORY_PAGE;
  state.generation += 1;
  try {
    sessionStorage.removeItem(USER_KEY);
  } catch {
    // Nothing to forget.
  }
}

// ---- Messages ---------------------------------------------------------------

function hideMessage() {
  clearTimeout(messageTimer);
  $("message").hidden = true;
  $("message-action").hidden = true;
  $("message-action").onclick = null;
}

// Shows `text` at the foot of the screen. `action` ({ label, run }) adds a
// button; errors stay until dismissed, other messages go after a while.
function showMessage(text, { kind = "info", action = null } = {}) {
  clearTimeout(messageTimer);
  const box = $("message");
  box.dataset.kind = kind;
  $("message-text").textContent = text;
  const button = $("message-action");
  button.hidden = action === null;
  button.onclick = null;
  if (action !== null) {
    button.textContent = action.label;
    button.onclick = () => {
      hideMessage();
      action.run();
    };
  }
  box.hidden = false;
  if (kind !== "error") messageTimer = setTimeout(hideMessage, action ? 15000 : 6000);
}

// Answers a failed call: a 401 brings back the sign-in form, anything else is told.
function handleFailure(error) {
  if (sessionEnded(error)) {
    endSession("Your session has ended. Please sign in again.");
    return;
  }
  if (!(error instanceof api.ApiError || error instanceof api.NetworkError)) console.error(error);
  showMessage(failure(error), { kind: "error" });
}

// ---- Screens ------------------------------------------------------------------

function showSignIn(problem = "") {
  clearInterval(clockTimer);
  $("loading").hidden = true;
  $("app").hidden = true;
  $("account").hidden = true;
  $("sign-in").hidden = false;
  $("sign-in-error").textContent = problem;
  $("sign-in-password").value = "";
  chart?.clear();
  $("sign-in-name").focus();
}

function showApp() {
  $("loading").hidden = true;
  $("sign-in").hidden = true;
  $("sign-in-error").textContent = "";
  $("account-name").textContent = state.user.name;
  $("account").hidden = false;
  $("app").hidden = false;
  $("my-points").textContent = "…";
  clearInterval(clockTimer);
  // Undo runs out and "5 minutes ago" grows old: redraw the history now and then.
  clockTimer = setInterval(renderHistory, 30 * 1000);
}

function endSession(problem) {
  forgetUser();
  hideMessage();
  showSignIn(problem);
}

// ---- Loading --------------------------------------------------------------------

// Runs the calls in `loads` together; gives their results, or null after
// handling the first failure (a 401 ends the session).
async function loadAll(loads) {
  const generation = state.generation;
  const results = await Promise.allSettled(loads.map((load) => load()));
  if (generation !== state.generation) return null;
  const failed = results.find((result) => result.status === "rejected");
  if (failed) {
    const ended = results.find((result) => result.status === "rejected" && sessionEnded(result.reason));
    handleFailure(ended ? ended.reason : failed.reason);
    return null;
  }
  return results.map((result) => result.value);
}

async function refreshAll() {
  const loaded = await loadAll([api.getTasks, api.getUsers, api.getHistory]);
  if (loaded === null) return;
  [state.tasks, state.users, state.history] = loaded;
  renderRecordFor();
  renderTasks();
  renderHistory();
  await refreshScores();
}

async function refreshHistory() {
  const loaded = await loadAll([api.getHistory]);
  if (loaded === null) return;
  [state.history] = loaded;
  renderHistory();
}

async function refreshScores() {
  if (state.user === null) return;
  const from = ledger.periodStart(state.period, Date.now());
  const period = from === null ? {} : { from };
  const uid = state.user.uid;
  const shownPeriod = state.period;
  const loaded = await loadAll([
    () => api.getLeaderboard(period),
    () => api.getLeaderboard({ uid }),
    () => api.getHistory(period),
  ]);
  if (loaded === null || shownPeriod !== state.period) return;
  const [board, mine, periodRows] = loaded;
  renderScore(mine[0]?.points ?? 0, board.find((entry) => entry.uid === uid)?.points ?? 0);
  renderLeaderboard(board);
  await chart.show(ledger.runningTotals(periodRows, state.users, from, Date.now()), colourOf);
}

// After a completion or an undo: what it changes.
async function refreshAfterCompletion() {
  await Promise.all([refreshHistory(), refreshScores()]);
}

// ---- Rendering ------------------------------------------------------------------

function userName(uid) {
  if (state.user && uid === state.user.uid) return state.user.name;
  return state.users.find((user) => user.uid === uid)?.name ?? `User ${uid}`;
}

function taskName(tid) {
  return state.tasks.find((task) => task.tid === tid)?.name ?? `Activity ${tid}`;
}

function colourOf(uid) {
  const position = state.users.findIndex((user) => user.uid === uid);
  return seriesColour(position >= 0 ? position : state.users.length + Math.abs(uid));
}

function renderScore(total, inPeriod) {
  $("my-points").textContent = total < 0 ? `−${-total}` : String(total);
  $("my-points-unit").textContent = Math.abs(total) === 1 ? "point" : "points";
  $("score-week").textContent = state.period === "all"
    ? `Signed in as ${state.user.name}.`
    : `${ledger.pointsText(inPeriod)} ${PERIOD_WORDS[state.period]}.`;
}

function renderRecordFor() {
  const admin = state.user?.role === "admin";
  $("record-for").hidden = !admin;
  if (!admin) return;
  const select = $("record-for-user");
  const chosen = select.value === "" ? String(state.user.uid) : select.value;
  select.replaceChildren(
    ...state.users.map((user) => {
      const option = element("option", { text: user.uid === state.user.uid ? `${user.name} (you)` : user.name });
      option.value = String(user.uid);
      return option;
    }),
  );
  select.value = state.users.some((user) => String(user.uid) === chosen) ? chosen : String(state.user.uid);
}

// Whom a completion is for: oneself, or whoever an admin chose.
function recordingFor() {
  if (state.user.role !== "admin" || $("record-for-user").value === "") return state.user.uid;
  return Number($("record-for-user").value);
}

function renderTasks() {
  const list = $("activity-list");
  list.replaceChildren(
    ...state.tasks.map((task) => {
      const button = element("button", {
        className: "button button-done",
        text: "Done",
        attributes: { type: "button", "aria-label": `Done: ${task.name}, ${ledger.pointsText(task.points)}` },
      });
      button.addEventListener("click", () => markDone(task, button));
      return element(
        "li",
        { className: "activity" },
        element("span", { className: "activity-name", text: task.name === "" ? "(no name)" : task.name }),
        element("span", {
          className: `points-badge${task.points < 0 ? " points-negative" : ""}`,
          text: ledger.signedPoints(task.points),
          attributes: { "aria-hidden": "true" },
        }),
        button,
      );
    }),
  );
  $("activities-empty").hidden = state.tasks.length > 0;
}

function renderHistory() {
  if (state.user === null) return;
  const now = Date.now();
  const entries = ledger.newestFirst(ledger.pairUndone(state.history));
  const list = $("history-list");
  // Keep the keyboard where it was when a redraw replaces the focused button.
  const focusedIndex = document.activeElement?.dataset?.entry;
  list.replaceChildren(...entries.slice(0, state.shown).map((entry) => historyItem(entry, now)));
  if (focusedIndex !== undefined) list.querySelector(`[data-entry="${focusedIndex}"]`)?.focus();
  $("history-empty").hidden = entries.length > 0;
  $("history-more").hidden = entries.length <= state.shown;
}

function historyItem(entry, now) {
  const who = userName(entry.uid);
  const what = taskName(entry.tid);
  const line = element(
    "p",
    { className: "entry-line" },
    element("span", { className: "entry-who", text: who }),
    " ",
    element("span", { className: "entry-what", text: entry.reversal ? `undid ${what}` : what }),
  );
  const points = element("span", {
    className: `points-badge entry-points${entry.pointsGained < 0 ? " points-negative" : ""}`,
    text: ledger.signedPoints(entry.pointsGained),
  });
  const when = element("time", {
    className: "entry-when",
    text: whenText(entry.time, now),
    attributes: { datetime: entry.time },
  });
  const actions = element("span", { className: "entry-actions" });
  if (entry.undone && !entry.reversal) actions.append(element("span", { className: "tag", text: "Undone" }));
  if (ledger.canUndo(entry, state.user, now)) {
    const button = element("button", {
      className: "button button-small button-quiet",
      text: "Undo",
      attributes: { type: "button", "aria-label": `Undo ${what} by ${who}, ${whenText(entry.time, now)}` },
    });
    button.dataset.entry = String(entry.index);
    button.addEventListener("click", () => undo(entry, button));
    actions.append(button);
  }
  const classes = ["entry"];
  if (entry.undone) classes.push("entry-undone");
  if (entry.reversal) classes.push("entry-reversal");
  return element("li", { className: classes.join(" ") }, line, points, when, actions);
}

function renderLeaderboard(board) {
  const top = Math.max(1, ...board.map((entry) => entry.points));
  const list = $("leaderboard-list");
  list.replaceChildren(
    ...board.map((entry, position) => {
      const me = entry.uid === state.user.uid;
      const dot = element("span", { className: "rank-dot", attributes: { "aria-hidden": "true" } });
      dot.style.setProperty("--dot", colourOf(entry.uid));
      const fill = element("span", { className: "rank-fill" });
      fill.style.setProperty("--share", `${Math.max(0, (entry.points / top) * 100)}%`);
      fill.style.setProperty("--dot", colourOf(entry.uid));
      return element(
        "li",
        { className: `rank${me ? " rank-me" : ""}` },
        element("span", { className: "rank-place", text: String(position + 1) }),
        dot,
        element("span", { className: "rank-name", text: me ? `${entry.name} (you)` : entry.name }),
        element("span", { className: "rank-points", text: ledger.pointsText(entry.points) }),
        element("span", { className: "rank-bar", attributes: { "aria-hidden": "true" } }, fill),
      );
    }),
  );
  $("leaderboard-empty").hidden = board.length > 0;
}

// ---- Actions ---------------------------------------------------------------------

async function signIn(event) {
  event.preventDefault();
  const name = $("sign-in-name").value;
  const password = $("sign-in-password").value;
  const error = $("sign-in-error");
  if (name === "" || password === "") {
    error.textContent = "Enter your name and your password.";
    $(name === "" ? "sign-in-name" : "sign-in-password").focus();
    return;
  }
  error.textContent = "";
  await whileBusy($("sign-in-button"), "Signing in…", async () => {
    try {
      const reply = await api.login(name, password);
      forgetUser();
      keepUser({ uid: reply.uid, name: reply.name, role: reply.role });
    } catch (failed) {
      error.textContent = signInFailure(failed);
      $("sign-in-password").select();
      $("sign-in-password").focus();
      return;
    }
    $("sign-in-password").value = "";
    showApp();
    $("score-title").focus();
    await refreshAll();
  });
}

async function signOut() {
  try {
    await whileBusy($("sign-out"), "Signing out…", api.logout);
  } catch (error) {
    if (!sessionEnded(error)) {
      showMessage(`${failure(error)} You are still signed in.`, { kind: "error" });
      return;
    }
  }
  endSession("");
  showMessage("You have signed out.");
}

async function markDone(task, button) {
  const completion = {
    uid: recordingFor(),
    tid: task.tid,
    time: new Date().toISOString(),
    pointsGained: task.points,
  };
  try {
    await whileBusy(button, "", () => api.completeTask(completion));
  } catch (error) {
    handleFailure(error);
    return;
  }
  const forWhom = completion.uid === state.user.uid ? "" : ` for ${userName(completion.uid)}`;
  showMessage(`Done: ${task.name}${forWhom}, ${ledger.pointsText(task.points)}.`, {
    kind: "success",
    action: { label: "Undo", run: () => undoRecorded(completion) },
  });
  await refreshAfterCompletion();
}

// Undoes the completion this page just recorded, unless it was undone already.
async function undoRecorded(completion) {
  const entry = ledger
    .pairUndone(state.history)
    .findLast((e) => !e.undone && e.uid === completion.uid && e.tid === completion.tid &&
      e.time === completion.time && e.pointsGained === completion.pointsGained);
  if (!entry) {
    showMessage("That was undone already.");
    return;
  }
  await undo(entry, null);
}

async function undo(entry, button) {
  const reversal = ledger.reversalOf(entry, Date.now());
  try {
    const post = () => api.completeTask(reversal);
    await (button ? whileBusy(button, "", post) : post());
  } catch (error) {
    handleFailure(error);
    return;
  }
  showMessage(`Undone: ${taskName(entry.tid)}, ${ledger.pointsText(entry.pointsGained)} taken back.`);
  await refreshAfterCompletion();
  // The undo button has gone with the redraw; keep the keyboard near it.
  if (button !== null || document.activeElement === document.body) $("history-title").focus({ preventScroll: true });
}

async function addActivity(event) {
  event.preventDefault();
  const nameInput = $("add-name");
  const pointsInput = $("add-points");
  const error = $("add-error");
  const name = nameInput.value.trim();
  const pointsText = pointsInput.value.trim();
  const points = Number(pointsText);
  if (name === "") {
    error.textContent = "Say what is to be done.";
    nameInput.focus();
    return;
  }
  if (pointsText === "" || !Number.isInteger(points) || Math.abs(points) > 1000) {
    error.textContent = "Points must be a whole number from −1000 to 1000.";
    pointsInput.focus();
    return;
  }
  error.textContent = "";
  try {
    await whileBusy($("add-button"), "Adding…", () => api.addTask(name, points));
  } catch (failed) {
    handleFailure(failed);
    return;
  }
  nameInput.value = "";
  showMessage(`Added “${name}”, worth ${ledger.pointsText(points)}.`, { kind: "success" });
  nameInput.focus();
  const loaded = await loadAll([api.getTasks]);
  if (loaded === null) return;
  [state.tasks] = loaded;
  renderTasks();
}

function choosePeriod(event) {
  if (!event.target.checked) return;
  state.period = event.target.value;
  refreshScores();
}

// ---- Start ------------------------------------------------------------------------

function start() {
  chart = new PointsChart($("chart"));
  $("sign-in-form").addEventListener("submit", signIn);
  $("sign-out").addEventListener("click", signOut);
  $("add-form").addEventListener("submit", addActivity);
  $("message-close").addEventListener("click", hideMessage);
  $("history-more").addEventListener("click", () => {
    state.shown += HISTORY_PAGE;
    renderHistory();
  });
  for (const radio of document.querySelectorAll('input[name="period"]')) {
    radio.addEventListener("change", choosePeriod);
  }
  // Others keep score too: coming back to the page shows what they did meanwhile.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && state.user !== null) refreshAll();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !$("message").hidden) hideMessage();
  });

  state.period = document.querySelector('input[name="period"]:checked')?.value ?? "week";
  const user = storedUser();
  if (user === null) {
    showSignIn();
    return;
  }
  state.user = user;
  showApp();
  refreshAll();
}

start();
