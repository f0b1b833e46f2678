-- Costs that do not grow with the history.
--
-- The two indexes serve time ranges over everyone and over one user; each
-- carries the points too, so that a period's totals are read from the index
-- alone.
CREATE INDEX history_by_time ON history (time, uid, pointsGained);
CREATE INDEX history_by_user_time ON history (uid, time, pointsGained);

-- Each uid's all-time total, kept by the triggers below in the transaction
-- of every change to history, whoever makes it (the service, tally-admin, a
-- hand-made statement), so it is exact by construction.
--   points: the sum of the uid's "plain" rows: integer points within
--           -1,000,000,000..1,000,000,000, so that no sum of rows a file can
--           hold ever leaves 64 bits;
--   times:  every row of the uid, plain or not;
--   odd:    the rows that are not plain (text, real, NULL or huge points).
--           A reader trusts `points` only where odd is 0, and otherwise adds
--           the uid's rows up itself, as it always did.
-- uid has no declared type so that any value history holds fits.
CREATE TABLE history_totals (
  uid NOT NULL PRIMARY KEY,
  points INTEGER NOT NULL,
  times INTEGER NOT NULL,
  odd INTEGER NOT NULL
);

INSERT INTO history_totals (uid, points, times, odd)
SELECT uid,
       SUM(CASE WHEN typeof(pointsGained) = 'integer' AND pointsGained BETWEEN -1000000000 AND 1000000000
                THEN pointsGained ELSE 0 END),
       COUNT(*),
       SUM(CASE WHEN typeof(pointsGained) = 'integer' AND pointsGained BETWEEN -1000000000 AND 1000000000
                THEN 0 ELSE 1 END)
FROM history GROUP BY uid;

CREATE TRIGGER history_totals_insert AFTER INSERT ON history
BEGIN
  INSERT INTO history_totals (uid, points, times, odd)
  VALUES (NEW.uid,
          CASE WHEN typeof(NEW.pointsGained) = 'integer' AND NEW.pointsGained BETWEEN -1000000000 AND 1000000000
               THEN NEW.pointsGained ELSE 0 END,
          1,
          CASE WHEN typeof(NEW.pointsGained) = 'integer' AND NEW.pointsGained BETWEEN -1000000000 AND 1000000000
               THEN 0 ELSE 1 END)
  ON CONFLICT (uid) DO UPDATE SET points = points + excluded.points, times = times + 1, odd = odd + excluded.odd;
END;

CREATE TRIGGER history_totals_delete AFTER DELETE ON history
BEGIN
  UPDATE history_totals
  SET points = points - CASE WHEN typeof(OLD.pointsGained) = 'integer'
                              AND OLD.pointsGained BETWEEN -1000000000 AND 1000000000
                             THEN OLD.pointsGained ELSE 0 END,
      times = times - 1,
      odd = odd - CASE WHEN typeof(OLD.pointsGained) = 'integer'
                        AND OLD.pointsGained BETWEEN -1000000000 AND 1000000000
                       THEN 0 ELSE 1 END
  WHERE uid = OLD.uid;
END;

-- An update is the old row taken out and the new one put in.
CREATE TRIGGER history_totals_update AFTER UPDATE OF uid, pointsGained ON history
BEGIN
  UPDATE history_totals
  SET points = points - CASE WHEN typeof(OLD.pointsGained) = 'integer'
                              AND OLD.pointsGained BETWEEN -1000000000 AND 1000000000
                             THEN OLD.pointsGained ELSE 0 END,
      times = times - 1,
      odd = odd - CASE WHEN typeof(OLD.pointsGained) = 'integer'
                        AND OLD.pointsGained BETWEEN -1000000000 AND 1000000000
                       THEN 0 ELSE 1 END
  WHERE uid = OLD.uid;
  INSERT INTO history_totals (uid, points, times, odd)
  VALUES (NEW.uid,
          CASE WHEN typeof(NEW.pointsGained) = 'integer' AND NEW.pointsGained BETWEEN -1000000000 AND 1000000000
               THEN NEW.pointsGained ELSE 0 END,
          1,
          CASE WHEN typeof(NEW.pointsGained) = 'integer' AND NEW.pointsGained BETWEEN -1000000000 AND 1000000000
               THEN 0 ELSE 1 END)
  ON CONFLICT (uid) DO UPDATE SET points = points + excluded.points, times = times + 1, odd = odd + excluded.odd;
END;
