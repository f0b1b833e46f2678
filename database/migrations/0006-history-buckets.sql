-- Totals per day and per hour, so that a period's sums and a chart's
-- buckets read whole days and hours instead of every row in them.
--
-- A row goes into the buckets only when it is "plain": an integer uid,
-- integer points within -1,000,000,000..1,000,000,000 (as history_totals
-- counts them), and a time in the one form the service writes,
-- YYYY-MM-DDTHH:MM:SS.mmmZ, with an hour below 24 and minutes and seconds
-- below 60. For such a text the day (its first 10 characters) and the hour
-- (its first 13) are prefixes: every text with a prefix sorts between the
-- same two neighbours, so a period compared as text, as the leaderboard
-- compares it, holds whole buckets between its two ends; and the instant of
-- the text lies in the instant of its bucket, so a chart's buckets of whole
-- hours or days hold whole buckets too. Every other row is "aside": it is
-- in no bucket, and history_aside finds it, so that a reader whose period
-- holds one reads that period's rows as it always did.
--
-- Kept by the triggers below in the transaction of every change to
-- history, whoever makes it. A bucket whose rows have all gone keeps a line
-- with times 0, which readers skip.
CREATE TABLE history_days (
  day TEXT NOT NULL,
  uid INTEGER NOT NULL,
  points INTEGER NOT NULL,
  times INTEGER NOT NULL,
  PRIMARY KEY (day, uid)
) WITHOUT ROWID;

CREATE TABLE history_hours (
  hour TEXT NOT NULL,
  uid INTEGER NOT NULL,
  points INTEGER NOT NULL,
  times INTEGER NOT NULL,
  PRIMARY KEY (hour, uid)
) WITHOUT ROWID;

-- The rows no bucket holds. A query uses it when its WHERE has this very
-- expression as one of its terms, word for word (src/api/bucket_reads.cpp).
CREATE INDEX history_aside ON history (time) WHERE NOT (typeof(uid) = 'integer' AND typeof(pointsGained) = 'integer' AND pointsGained BETWEEN -1000000000 AND 1000000000 AND typeof(time) = 'text' AND time GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9].[0-9][0-9][0-9]Z' AND substr(time, 12, 2) < '24');

INSERT INTO history_days (day, uid, points, times)
SELECT substr(time, 1, 10), uid, SUM(pointsGained), COUNT(*) FROM history
WHERE typeof(uid) = 'integer' AND typeof(pointsGained) = 'integer' AND pointsGained BETWEEN -1000000000 AND 1000000000 AND typeof(time) = 'text' AND time GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9].[0-9][0-9][0-9]Z' AND substr(time, 12, 2) < '24'
GROUP BY 1, 2;

INSERT INTO history_hours (hour, uid, points, times)
SELECT substr(time, 1, 13), uid, SUM(pointsGained), COUNT(*) FROM history
WHERE typeof(uid) = 'integer' AND typeof(pointsGained) = 'integer' AND pointsGained BETWEEN -1000000000 AND 1000000000 AND typeof(time) = 'text' AND time GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9].[0-9][0-9][0-9]Z' AND substr(time, 12, 2) < '24'
GROUP BY 1, 2;

CREATE TRIGGER history_buckets_insert AFTER INSERT ON history
WHEN typeof(NEW.uid) = 'integer' AND typeof(NEW.pointsGained) = 'integer' AND NEW.pointsGained BETWEEN -1000000000 AND 1000000000 AND typeof(NEW.time) = 'text' AND NEW.time GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9].[0-9][0-9][0-9]Z' AND substr(NEW.time, 12, 2) < '24'
BEGIN
  INSERT INTO history_days (day, uid, points, times)
  VALUES (substr(NEW.time, 1, 10), NEW.uid, NEW.pointsGained, 1)
  ON CONFLICT (day, uid) DO UPDATE SET points = points + excluded.points, times = times + excluded.times;
  INSERT INTO history_hours (hour, uid, points, times)
  VALUES (substr(NEW.time, 1, 13), NEW.uid, NEW.pointsGained, 1)
  ON CONFLICT (hour, uid) DO UPDATE SET points = points + excluded.points, times = times + excluded.times;
END;

CREATE TRIGGER history_buckets_delete AFTER DELETE ON history
WHEN typeof(OLD.uid) = 'integer' AND typeof(OLD.pointsGained) = 'integer' AND OLD.pointsGained BETWEEN -1000000000 AND 1000000000 AND typeof(OLD.time) = 'text' AND OLD.time GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9].[0-9][0-9][0-9]Z' AND substr(OLD.time, 12, 2) < '24'
BEGIN
  INSERT INTO history_days (day, uid, points, times)
  VALUES (substr(OLD.time, 1, 10), OLD.uid, -OLD.pointsGained, -1)
  ON CONFLICT (day, uid) DO UPDATE SET points = points + excluded.points, times = times + excluded.times;
  INSERT INTO history_hours (hour, uid, points, times)
  VALUES (substr(OLD.time, 1, 13), OLD.uid, -OLD.pointsGained, -1)
  ON CONFLICT (hour, uid) DO UPDATE SET points = points + excluded.points, times = times + excluded.times;
END;

-- An update is the old row taken out and the new one put in; each half
-- runs only where its row is plain.
CREATE TRIGGER history_buckets_update_old AFTER UPDATE OF uid, time, pointsGained ON history
WHEN typeof(OLD.uid) = 'integer' AND typeof(OLD.pointsGained) = 'integer' AND OLD.pointsGained BETWEEN -1000000000 AND 1000000000 AND typeof(OLD.time) = 'text' AND OLD.time GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9].[0-9][0-9][0-9]Z' AND substr(OLD.time, 12, 2) < '24'
BEGIN
  INSERT INTO history_days (day, uid, points, times)
  VALUES (substr(OLD.time, 1, 10), OLD.uid, -OLD.pointsGained, -1)
  ON CONFLICT (day, uid) DO UPDATE SET points = points + excluded.points, times = times + excluded.times;
  INSERT INTO history_hours (hour, uid, points, times)
  VALUES (substr(OLD.time, 1, 13), OLD.uid, -OLD.pointsGained, -1)
  ON CONFLICT (hour, uid) DO UPDATE SET points = points + excluded.points, times = times + excluded.times;
END;

CREATE TRIGGER history_buckets_update_new AFTER UPDATE OF uid, time, pointsGained ON history
WHEN typeof(NEW.uid) = 'integer' AND typeof(NEW.pointsGained) = 'integer' AND NEW.pointsGained BETWEEN -1000000000 AND 1000000000 AND typeof(NEW.time) = 'text' AND NEW.time GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9].[0-9][0-9][0-9]Z' AND substr(NEW.time, 12, 2) < '24'
BEGIN
  INSERT INTO history_days (day, uid, points, times)
  VALUES (substr(NEW.time, 1, 10), NEW.uid, NEW.pointsGained, 1)
  ON CONFLICT (day, uid) DO UPDATE SET points = points + excluded.points, times = times + excluded.times;
  INSERT INTO history_hours (hour, uid, points, times)
  VALUES (substr(NEW.time, 1, 13), NEW.uid, NEW.pointsGained, 1)
  ON CONFLICT (hour, uid) DO UPDATE SET points = points + excluded.points, times = times + excluded.times;
END;
