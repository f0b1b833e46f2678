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
  if (text.trim() === "") return null;
  try {
    return JSON.parse(text);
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

export async function getLeaderboard(filter = {}) {
  return (await call("GET", withQuery("/getLeaderboard", filter)))?.leaderboard ?? [];
}

export function completeTask(completion) {
  return call("POST", "/completeTask", completion);
}

// Undoes the completion that `target` ({ uid, tid, time }) names; gives the
// reversal the service recorded.
export function undoCompletion(target) {
  return call("POST", "/undoCompletion", target);
}
