// Calls to the Tally service. Every call either gives the reply's JSON (null
// for 204 or an empty body) or throws an ApiError with the status, or a
// NetworkError when no reply came at all.

export class ApiError extends Error {
  // `detail`: the refusal's JSON body ({ field, message } or { reason,
  // message }) when it had one, else null.
  constructor(status, retryAfterSeconds, detail = null) {
    super(`Tally answered ${status}`);
    this.name = "ApiError";
    this.status = status;
    this.retryAfterSeconds = retryAfterSeconds;
    this.detail = detail;
    // A form's refusal names the field it is about, for the page to show the
    // message beside it.
    if (status === 400 && typeof detail?.field === "string") {
      this.field = detail.field;
      this.fieldMessage = detail.message;
    }
  }
}

function detailOf(text) {
  try {
    const parsed = JSON.parse(text);
    return parsed !== null && typeof parsed === "object" && typeof parsed.message === "string" ? parsed : null;
  } catch {
    return null;
  }
}

export class NetworkError extends Error {
  constructor(cause) {
    super("Tally could not be reached", { cause });
    this.name = "NetworkError";
  }
}

function retryAfter(reply) {
  const value = reply.headers.get("Retry-After");
  if (value === null) return null;
  const seconds = Number(value);
  if (Number.isFinite(seconds)) return Math.max(0, seconds);
  const date = Date.parse(value);
  return Number.isNaN(date) ? null : Math.max(0, (date - Date.now()) / 1000);
}

export async function call(method, path, body) {
  return (await exchange(method, path, body)).json;
}

// The reply's JSON and its headers.
async function exchange(method, path, body) {
  const options = { method, credentials: "same-origin", cache: "no-store", headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let reply;
  try {
    reply = await fetch(path, options);
  } catch (error) {
    throw new NetworkError(error);
  }
  // The reply is read to its end whatever its status, so that the browser
  // counts the request as finished rather than dropped.
  let text = "";
  let cutOff = null;
  try {
    text = await reply.text();
  } catch (error) {
    cutOff = error;
  }
  if (reply.status !== 200 && reply.status !== 204) {
    throw new ApiError(reply.status, retryAfter(reply), detailOf(text));
  }
  if (cutOff !== null) throw new NetworkError(cutOff);
  if (text.trim() === "") return { json: null, headers: reply.headers };
  try {
    return { json: JSON.parse(text), headers: reply.headers };
  } catch {
    throw new ApiError(500, null);
  }
}

function withQuery(path, parameters) {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(parameters)) {
    if (value !== undefined && value !== null) query.set(name, String(value));
  }
  const text = query.toString();
  return text ? `${path}?${text}` : path;
}

export function login(name, password) {
  return call("POST", "/login", { name, password });
}

// The signed-in user ({ uid, name, role }) of this browser's session cookie,
// in any tab; an ApiError with status 401 when there is none.
export function getSession() {
  return call("GET", "/getSession");
}

export function logout() {
  return call("POST", "/logout");
}

export async function getTasks() {
  return (await call("GET", "/getTasks"))?.tasks ?? [];
}

export function addTask(name, points) {
  return call("POST", "/addTask", { name, points });
}

export async function getUsers() {
  return (await call("GET", "/getUsers"))?.users ?? [];
}

// `filter` may hold uid, from and to (ISO 8601 times; from inclusive, to exclusive).
export async function getHistory(filter = {}) {
  return (await call("GET", withQuery("/getHistory", filter)))?.history ?? [];
}

// One page of a list that the service pages (the history, and the lists
// that grow with use), newest first: at most `limit` rows (the service's
// default when absent) of those its filter keeps (uid, from, to, and for
// some lists state), after the cursor `before` that the previous page gave.
// Gives { rows, next }, where `rows` are the reply's list under `key` and
// `next` is the cursor of the page after it, or null after the last page.
export async function getListPage(path, key, { limit, before = null, ...filter } = {}) {
  const { json, headers } = await exchange("GET", withQuery(path, { ...filter, limit, before }));
  return { rows: json?.[key] ?? [], next: headers.get("Tally-Cursor") };
}

// The most rows one page may ask for.
export const MOST_PAGE_ROWS = 500;

export const getHistoryPage = (ask) => getListPage("/getHistory", "history", ask);

export async function getLeaderboard(filter = {}) {
  return (await call("GET", withQuery("/getLeaderboard", filter)))?.leaderboard ?? [];
}

// The household's time zone and first day of the week: { timeZone, weekStart }.
export const getHousehold = () => call("GET", "/getHousehold");
export const updateHousehold = (household) => call("POST", "/updateHousehold", household);

// The household's day, week and month that hold now, in its time zone and
// from its first day of the week: { at, timeZone, weekStart, dayFrom, dayTo,
// weekFrom, weekTo, monthFrom, monthTo } (see GET /getPeriods).
export function getPeriods() {
  return call("GET", "/getPeriods");
}

// Each user's points per bucket of time: `ask` holds from, to and uid as
// getHistory's filter does, and either step ("hour", "day", "week") or most
// (the most buckets wanted). Gives { start, step, buckets, series }.
export function getSeries(ask) {
  return call("GET", withQuery("/getSeries", ask));
}

export function completeTask(completion) {
  return call("POST", "/completeTask", completion);
}

// Undoes the completion that `target` ({ uid, tid, time }) names; gives the
// reversal the service recorded.
export function undoCompletion(target) {
  return call("POST", "/undoCompletion", target);
}


// The management routes: people, activities, bonuses, one's own account.
export const getActivities = async (all = false) =>
  (await call("GET", all ? "/getActivities?retired=include" : "/getActivities"))?.activities ?? [];
export const createTask = (name, points) => call("POST", "/createTask", { name, points });
export const editTask = (tid, name, points) => call("POST", "/editTask", { tid, name, points });
export const retireTask = (tid, retired) => call("POST", "/retireTask", { tid, retired: retired ? 1 : 0 });
export const moveTask = (tid, position) => call("POST", "/moveTask", { tid, position });
export const suggestTask = (name, points) => call("POST", "/suggestTask", { name, points });
export const getSuggestionsPage = (ask) => getListPage("/getSuggestions", "suggestions", ask);
export const answerSuggestion = (id, accept) => call("POST", "/answerSuggestion", { id, accept: accept ? 1 : 0 });
export const getPeople = async () => (await call("GET", "/getPeople"))?.people ?? [];
export const addPerson = (person) => call("POST", "/addPerson", person);
export const renamePerson = (uid, name) => call("POST", "/renamePerson", { uid, name });
export const setRole = (uid, role) => call("POST", "/setRole", { uid, role });
export const resetPassword = (uid, form) => call("POST", "/resetPassword", { uid, ...form });
export const setPersonActive = (uid, active) => call("POST", "/setPersonActive", { uid, active: active ? 1 : 0 });
export const removePerson = (uid) => call("POST", "/removePerson", { uid });
export const redeemSignInLink = (token, password) => call("POST", "/redeemSignInLink", { token, password });
// Whose account a link is for ({ name }), before it is used.
export const readSignInLink = (token) => call("POST", "/readSignInLink", { token });
export const giveBonus = (uid, points, reason) => call("POST", "/giveBonus", { uid, points, reason });
export const getBonusReasonsPage = (ask) => getListPage("/getBonusReasons", "reasons", ask);
export const changePassword = (current, password) => call("POST", "/changePassword", { current, password });
export const getMySessions = async () => (await call("GET", "/getMySessions"))?.sessions ?? [];
export const endSession = (id) => call("POST", "/endSession", { id });
export const endAllSessions = () => call("POST", "/endAllSessions");
export const getAuditLog = (before = 0) => call("GET", withQuery("/getAuditLog", { before: before || undefined, limit: 20 }));
