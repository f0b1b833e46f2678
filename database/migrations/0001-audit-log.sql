-- Who changed what, and when: every change made from the page or by the
-- operator's tool adds one line. Lines are only ever added.
--   actor:   the uid of the person who made the change; NULL for tally-admin
--   action:  what was done, a dotted word ("activity.edit", "user.add", ...)
--   subject: what it was done to ("activity 4", "user 2", ...)
--   detail:  a JSON object with the values that changed, for the reader
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY,
  time TEXT NOT NULL,
  actor INTEGER,
  action TEXT NOT NULL,
  subject TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX audit_log_by_time ON audit_log (time, id);
