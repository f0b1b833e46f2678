// What the page works out from the history rows. No DOM here, so that these
// rules can be checked outside a browser.

// How long after recording it a completion can still be undone.
export const UNDO_WINDOW_MS = 10 * 60 * 1000;

// The time of a row in milliseconds, or NaN when its text is not a date.
export function timeOf(row) {
  return typeof row.time === "string" && row.time !== "" ? Date.parse(row.time) : Number.NaN;
}

// The history rows (in the order the service lists them, oldest recorded
// first) as entries that know whether they were undone. An undo is a row
// with negated points: it pairs with the latest earlier row of the same
// user and activity with the opposite points that is not paired yet, and
// both count as undone. Each entry keeps the row's place as `index`.
export function pairUndone(rows) {
  const entries = rows.map((row, index) => ({ ...row, index, undone: false, reversal: false }));
  const open = new Map();  // "uid/tid/points" -> indexes of unpaired positive rows, latest last
  for (const entry of entries) {
    if (entry.pointsGained > 0) {
      const key = `${entry.uid}/${entry.tid}/${entry.pointsGained}`;
      if (!open.has(key)) open.set(key, []);
      open.get(key).push(entry.index);
    } else if (entry.pointsGained < 0) {
      const candidates = open.get(`${entry.uid}/${entry.tid}/${-entry.pointsGained}`);
      if (candidates && candidates.length > 0) {
        entries[candidates.pop()].undone = true;
        entry.undone = true;
        entry.reversal = true;
      }
    }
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

// Whether `user` may undo `entry` at `now`: a positive completion, not undone
// yet, recorded less than UNDO_WINDOW_MS ago, for themselves (an admin
// records for others, so may undo for them too).
export function canUndo(entry, user, now) {
  if (!user || entry.undone || entry.pointsGained <= 0) return false;
  if (entry.uid !== user.uid && user.role !== "admin") return false;
  const age = now - timeOf(entry);
  return age > -UNDO_WINDOW_MS && age < UNDO_WINDOW_MS;
}

// The completion that reverses `entry`.
export function reversalOf(entry, now) {
  return { uid: entry.uid, tid: entry.tid, time: new Date(now).toISOString(), pointsGained: -entry.pointsGained };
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

// Each user's running total over time, for a chart. `rows` are completions
// (any order); `users` the people to draw, in order, with any uid found in
// the rows but not among them added at the end. The x values are seconds:
// the period's start (or the first completion), each completion, and `now`.
// Gives null when there is no completion with a readable time.
export function runningTotals(rows, users, start, now) {
  const dated = rows
    .map((row, index) => ({ row, index, t: timeOf(row) }))
    .filter((item) => !Number.isNaN(item.t))
    .sort((a, b) => a.t - b.t || a.index - b.index);
  if (dated.length === 0) return null;

  const people = users.map((user) => ({ uid: user.uid, name: user.name }));
  for (const { row } of dated) {
    if (!people.some((person) => person.uid === row.uid)) people.push({ uid: row.uid, name: `User ${row.uid}` });
  }
  const column = new Map(people.map((person, i) => [person.uid, i]));
  const totals = people.map(() => 0);

  const first = start !== null ? Math.min(Date.parse(start), dated[0].t) : dated[0].t;
  const x = [first / 1000];
  const values = people.map(() => [0]);
  for (const { row, t } of dated) {
    totals[column.get(row.uid)] += row.pointsGained;
    const seconds = t / 1000;
    if (seconds === x[x.length - 1]) {
      values.forEach((series, i) => { series[series.length - 1] = totals[i]; });
    } else {
      x.push(seconds);
      values.forEach((series, i) => series.push(totals[i]));
    }
  }
  if (now / 1000 > x[x.length - 1]) {
    x.push(now / 1000);
    values.forEach((series, i) => series.push(totals[i]));
  }
  return { x, series: people.map((person, i) => ({ ...person, values: values[i] })) };
}

// "1 point", "5 points", "−3 points".
export function pointsText(points) {
  const number = points < 0 ? `−${-points}` : String(points);
  return `${number} ${Math.abs(points) === 1 ? "point" : "points"}`;
}

// "+5", "−3", "0".
export function signedPoints(points) {
  if (points > 0) return `+${points}`;
  if (points < 0) return `−${-points}`;
  return "0";
}
