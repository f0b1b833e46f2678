-- Who wrote a history row for someone else: an admin's completion recorded
-- for another person, an approved claim's row (its recorder is the admin who
-- approved it), and the reversal an undo writes (its recorder is who undid
-- it, whoever's row it was). A person's own completion has no line: it
-- is the hot path, and a missing line reads as "by the row's own person or
-- not known" (rows from before this version, or written by another program),
-- which the undo rule treats with care. The row is named by its rowid, and
-- its uid, taskid and time are kept beside it, so that a line whose rowid
-- came to name another row (a VACUUM renumbers a table without a key of its
-- own) is seen not to match and counts as no line.
CREATE TABLE history_recorders (
  history_rowid INTEGER PRIMARY KEY,
  uid INTEGER NOT NULL,
  taskid INTEGER NOT NULL,
  time TEXT NOT NULL,
  recorder INTEGER NOT NULL
);
