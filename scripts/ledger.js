// What the page works out from the history rows. No DOM here, so that these
// rules can be checked outside a browser.

import { removedUserName } from "./messages.js";

// The role that may record and undo for anyone, as the service names it.
export const ADMIN_ROLE = "admin";

export function isAdmin(user) {
  return user?.role === ADMIN_ROLE;
}

// How long before or after the service's clock a completion can still be undone.
export const UNDO_WINDOW_MS = 10 * 60 * 1000;

// The time of a row in milliseconds, or NaN when its text is not a date.
export function timeOf(row) {
  return typeof row.time === "string" && row.time !== "" ? Date.parse(row.time) : Number.NaN;
}

// The history rows (in the order the service lists them, which is the order
// they were recorded) as entries that know whether they were undone, by the
// ledger's one rule, the service's too:
// - a row reverses the latest earlier row with the same uid, tid and time
//   text and the opposite points (any sign, zero included) that is neither a
//   reversal nor reversed already;
// - failing that, a negative row reverses, as the older page wrote undos with
//   the time of the undo, the latest earlier unpaired positive row of the same
//   uid and tid with the opposite points.
// Both rows of a pair are `undone`; the later one is the `reversal`. Each
// entry keeps the row's place as `index`.
export function pairUndone(rows) {
  const entries = rows.map((row, index) => ({ ...row, index, undone: false, reversal: false, shadowed: false }));
  const sameTime = new Map();  // uid/tid/points/time -> entries that may still be reversed, latest last
  const older = new Map();     // uid/tid/points -> positive entries that may still be reversed, latest last
  const push = (map, key, entry) => {
    if (!map.has(key)) map.set(key, []);
    map.get(key).push(entry);
  };
  // The latest entry of `map` under `key` that is still open; ones paired by
  // the other map meanwhile are dropped on the way.
  const take = (map, key) => {
    const open = map.get(key);
    while (open && open.length > 0) {
      const candidate = open.pop();
      if (!candidate.undone) return candidate;
    }
    return null;
  };
  // uid, tid and points are numbers, so whatever follows the third "/" is the time.
  const exactKey = (e, points) => `${e.uid}/${e.tid}/${points}/${e.time}`;
  const looseKey = (e, points) => `${e.uid}/${e.tid}/${points}`;

  for (const entry of entries) {
    const opposite = -entry.pointsGained;
    const original = take(sameTime, exactKey(entry, opposite)) ??
      (entry.pointsGained < 0 ? take(older, looseKey(entry, opposite)) : null);
    if (original !== null) {
      original.undone = true;
      entry.undone = true;
      entry.reversal = true;
      continue;
    }
    push(sameTime, exactKey(entry, entry.pointsGained), entry);
    if (entry.pointsGained > 0) push(older, looseKey(entry, entry.pointsGained), entry);
  }
  // An undo names a completion by uid, tid and time, and the service undoes
  // the latest open row of them: an earlier one is `shadowed` until then.
  const latestOpen = new Set();
  for (let i = entries.length - 1; i >= 0; i--) {
    const entry = entries[i];
    if (entry.undone) continue;
    const key = `${entry.uid}/${entry.tid}/${entry.time}`;
    entry.shadowed = latestOpen.has(key);
    latestOpen.add(key);
  }
  return entries;
}

// Entries newest first: by time, then the later recorded first. Rows whose
// time is not a date go last.
export function newestFirst(entries) {
  const key = (entry) => {
    const t = timeOf(entry);
    return Number.isNaN(t) ? -Infinity : t;
  };
  return [...entries].sort((a, b) => key(b) - key(a) || b.index - a.index);
}

// Whether `user` may undo `entry` at `now`: any completion that is neither
// undone, a reversal nor shadowed, whatever its points, whose time is within
// UNDO_WINDOW_MS of now (either side, as the service checks it). An admin
// may undo anyone's. Anyone else only what they recorded themselves, by the
// service's rule: never a bonus or penalty (tid 0), never a row another
// person wrote for them (its `recordedBy`, from a page of the history), and
// a row without a recorder (theirs, or from before the service noted them)
// only when undoing it cannot give them points: 0 points or more, or exactly
// the points of its activity among `tasks` ({ tid, points }), as their own
// Done of an activity that takes points records.
export function canUndo(entry, user, now, tasks = []) {
  if (!user || entry.undone || entry.shadowed) return false;
  if (entry.uid !== user.uid && !isAdmin(user)) return false;
  if (!isAdmin(user) && !recordedThemselves(entry, user, tasks)) return false;
  const age = now - timeOf(entry);
  return age > -UNDO_WINDOW_MS && age < UNDO_WINDOW_MS;
}

function recordedThemselves(entry, user, tasks) {
  if (entry.tid === 0) return false;
  if (entry.recordedBy) return entry.recordedBy === user.uid;
  if (entry.pointsGained >= 0) return true;
  return tasks.some((task) => task.tid === entry.tid && task.points === entry.pointsGained);
}

// Who wrote `entry`'s row when it was someone other than its own person (an
// admin recording for them, or undoing it: a reversal's), else its own uid.
export function writerOf(entry) {
  return entry.recordedBy ? entry.recordedBy : entry.uid;
}

// What the service needs to find the completion to undo.
export function undoRequest(entry) {
  return { uid: entry.uid, tid: entry.tid, time: entry.time };
}

// The start of the period that `period` names ("week" from Monday, "month"
// from the first, both at local midnight; "all" has none), as an ISO time.
export function periodStart(period, now) {
  const start = new Date(now);
  start.setHours(0, 0, 0, 0);
  if (period === "week") {
    start.setDate(start.getDate() - ((start.getDay() + 6) % 7));
  } else if (period === "month") {
    start.setDate(1);
  } else {
    return null;
  }
  return start.toISOString();
}

// How many buckets of time the chart asks for when it is `width` pixels
// wide: one for every few pixels, within bounds the service accepts.
export function seriesBuckets(width) {
  const PIXELS_PER_BUCKET = 6;
  return Math.max(12, Math.min(400, Math.floor((Number(width) || 0) / PIXELS_PER_BUCKET)));
}

// Each user's running total over time, for a chart, from the service's
// series ({ start, step, buckets, series: [{ uid, at, points }] }, see
// GET /getSeries), as { x, series: [{ uid, name, values }], idle: [{ uid,
// name }] }. The x values are seconds: the start at 0, then each bucket's
// end with the totals through it, the last one cut at `now` when the bucket
// is still running. `users` are the people to draw, in order, with any uid
// found in the series but not among them added at the end under the name
// the history gives a removed user. People whose total is 0 throughout
// would only hide one another on the zero line: they are listed in `idle`
// rather than drawn. Gives null when no one has a row.
export function seriesTotals(reply, users, now) {
  const lines = reply?.series ?? [];
  if (lines.length === 0) return null;
  const start = Date.parse(reply.start);
  const stepMs = reply.step * 1000;
  const count = Math.max(1, reply.buckets);

  const people = users.map((user) => ({ uid: user.uid, name: user.name }));
  for (const line of lines) {
    if (!people.some((person) => person.uid === line.uid)) people.push({ uid: line.uid, name: removedUserName(line.uid) });
  }
  const x = [start / 1000];
  for (let bucket = 0; bucket < count; bucket++) {
    const end = start + (bucket + 1) * stepMs;
    const bucketStart = end - stepMs;
    x.push((bucket === count - 1 && now > bucketStart && now < end ? now : end) / 1000);
  }
  const drawn = people.map((person) => {
    const perBucket = new Array(count).fill(0);
    for (const line of lines.filter((l) => l.uid === person.uid)) {
      line.at.forEach((bucket, i) => { perBucket[bucket] += line.points[i]; });
    }
    let total = 0;
    const values = [0, ...perBucket.map((points) => (total += points))];
    return { ...person, values };
  });
  return {
    x,
    series: drawn.filter((person) => person.values.some((v) => v !== 0)),
    idle: drawn.filter((person) => person.values.every((v) => v === 0)).map(({ uid, name }) => ({ uid, name })),
  };
}
