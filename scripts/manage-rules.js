// What the Manage and account screens decide without the DOM: how a bonus
// reads in the history, the link a new person opens, the words of a refusal.

// The history's name for a row of taskid 0: a bonus or penalty an admin
// gave, with its reason when one is known for that person and time.
export function bonusLabel(row, reasons) {
  const kind = row.pointsGained < 0 ? "Penalty" : "Bonus";
  const reason = reasons?.get(reasonKey(row.uid, row.time));
  return reason ? `${kind}: ${reason}` : kind;
}

export const reasonKey = (uid, time) => `${uid} ${time}`;

// The reasons of /getBonusReasons, by person and time.
export function reasonMap(reasons) {
  return new Map(reasons.map((entry) => [reasonKey(entry.uid, entry.time), entry.reason]));
}

// The times the service writes for a bonus; a row of taskid 0 with another
// time (a file made by hand) has no reason to ask for.
const SERVICE_TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;

// The bonuses among `rows` whose reason is not in `known`.
export function rowsWithoutReason(rows, known = new Map()) {
  return rows.filter((row) => row.tid === 0 && SERVICE_TIME.test(row.time) && !known.has(reasonKey(row.uid, row.time)));
}

// The /getBonusReasons filter ({ from, to }) of the bonuses among `rows`
// whose reason is not in `known`: the span of their times, so that a page of
// the history asks for about its own reasons and not for every one ever
// given. Null when there is nothing to ask for.
export function reasonsSpan(rows, known = new Map()) {
  let first = null;
  let last = null;
  for (const row of rowsWithoutReason(rows, known)) {
    if (first === null || row.time < first) first = row.time;
    if (last === null || row.time > last) last = row.time;
  }
  if (first === null) return null;
  // `to` is "before": one millisecond past the latest.
  return { from: first, to: new Date(Date.parse(last) + 1).toISOString() };
}

// The page a sign-in link opens; the token rides in the fragment, which
// never reaches a server's log.
export const signInLink = (origin, token) => `${origin}/#link=${token}`;

// What "New link" does to `person`, said before it is done: the link
// replaces their password and ends their sessions at once. `myUid`: the
// admin asking, who signs themselves out too when it is their own.
export function newLinkEffect(person, myUid) {
  if (person.uid === myUid) {
    return "Your password stops working and you are signed out everywhere, this browser too, " +
      "until you choose a new password with the link.";
  }
  return `${person.name}'s password stops working and they are signed out everywhere at once, ` +
    "until they choose a new password with the link you give them.";
}

// The token of a sign-in link in `hash` ("#link=..."), or null.
export function linkToken(hash) {
  const match = /^#link=([0-9a-f]{64})$/.exec(hash ?? "");
  return match ? match[1] : null;
}

// What the choose-password page says of the link's person, in parts (the
// name marked, to stand out): "This link is for the account of Kim. You will
// sign in with the name Kim and the password you choose here."
export function linkOwnerWords(name) {
  return [
    { text: "This link is for the account of " }, { text: name, name: true },
    { text: ". You will sign in with the name " }, { text: name, name: true },
    { text: " and the password you choose here." },
  ];
}

// A refusal's sentence for the field it names, or null for another failure.
export function fieldProblem(error) {
  return typeof error?.field === "string" ? { field: error.field, message: error.fieldMessage } : null;
}

// The people who may be chosen under "Record for": those who may sign in.
export const activePeople = (people) => people.filter((person) => person.active !== 0);

// When one of one's sessions began and was last used: "signed in Mon 4 Jan,
// 09:04 · last used 5 minutes ago". Two browsers of the same kind tell
// apart by when they signed in.
export function sessionTimesText(session, format, now) {
  return `signed in ${format.when(session.started, now)} · last used ${format.when(session.lastUse, now)}`;
}
