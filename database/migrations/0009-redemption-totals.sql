-- What each uid has spent and holds, kept by the triggers below in the
-- transaction of every change to redemptions, whoever makes it (the service,
-- tally-admin, a hand-made statement), so it is exact by construction. Only
-- the lines that count against a balance are added up: 'pending' (held) and
-- 'spent' or 'approved' (spent); a line declined or undone leaves them.
--   held:  the costs of the uid's pending lines that are "plain": integer
--          costs within -1,000,000,000..1,000,000,000, as history_totals
--          counts points, so that no sum of lines a file can hold ever
--          leaves 64 bits;
--   spent: the same of its spent and approved lines;
--   odd:   its counted lines whose cost is not plain (text, real or huge).
--          A reader trusts held and spent only where odd is 0, and otherwise
--          adds the uid's lines up itself, as it always did.
-- uid has no declared type so that any value redemptions holds fits.
CREATE TABLE redemption_totals (
  uid NOT NULL PRIMARY KEY,
  held INTEGER NOT NULL,
  spent INTEGER NOT NULL,
  odd INTEGER NOT NULL
);

INSERT INTO redemption_totals (uid, held, spent, odd)
SELECT uid,
       SUM(CASE WHEN state = 'pending' AND typeof(cost) = 'integer' AND cost BETWEEN -1000000000 AND 1000000000
                THEN cost ELSE 0 END),
       SUM(CASE WHEN state IN ('spent', 'approved') AND typeof(cost) = 'integer'
                     AND cost BETWEEN -1000000000 AND 1000000000
                THEN cost ELSE 0 END),
       SUM(CASE WHEN typeof(cost) = 'integer' AND cost BETWEEN -1000000000 AND 1000000000 THEN 0 ELSE 1 END)
FROM redemptions WHERE state IN ('pending', 'spent', 'approved') GROUP BY uid;

CREATE TRIGGER redemption_totals_insert AFTER INSERT ON redemptions
WHEN NEW.state IN ('pending', 'spent', 'approved')
BEGIN
  INSERT INTO redemption_totals (uid, held, spent, odd)
  VALUES (NEW.uid,
          CASE WHEN NEW.state = 'pending' AND typeof(NEW.cost) = 'integer'
                    AND NEW.cost BETWEEN -1000000000 AND 1000000000
               THEN NEW.cost ELSE 0 END,
          CASE WHEN NEW.state IN ('spent', 'approved') AND typeof(NEW.cost) = 'integer'
                    AND NEW.cost BETWEEN -1000000000 AND 1000000000
               THEN NEW.cost ELSE 0 END,
          CASE WHEN typeof(NEW.cost) = 'integer' AND NEW.cost BETWEEN -1000000000 AND 1000000000
               THEN 0 ELSE 1 END)
  ON CONFLICT (uid) DO UPDATE SET held = held + excluded.held, spent = spent + excluded.spent,
                                  odd = odd + excluded.odd;
END;

CREATE TRIGGER redemption_totals_delete AFTER DELETE ON redemptions
WHEN OLD.state IN ('pending', 'spent', 'approved')
BEGIN
  UPDATE redemption_totals
  SET held = held - CASE WHEN OLD.state = 'pending' AND typeof(OLD.cost) = 'integer'
                              AND OLD.cost BETWEEN -1000000000 AND 1000000000
                         THEN OLD.cost ELSE 0 END,
      spent = spent - CASE WHEN OLD.state IN ('spent', 'approved') AND typeof(OLD.cost) = 'integer'
                                AND OLD.cost BETWEEN -1000000000 AND 1000000000
                           THEN OLD.cost ELSE 0 END,
      odd = odd - CASE WHEN typeof(OLD.cost) = 'integer' AND OLD.cost BETWEEN -1000000000 AND 1000000000
                       THEN 0 ELSE 1 END
  WHERE uid = OLD.uid;
END;

-- An update is the old line taken out and the new one put in, each only
-- where it counts.
CREATE TRIGGER redemption_totals_update_old AFTER UPDATE OF uid, cost, state ON redemptions
WHEN OLD.state IN ('pending', 'spent', 'approved')
BEGIN
  UPDATE redemption_totals
  SET held = held - CASE WHEN OLD.state = 'pending' AND typeof(OLD.cost) = 'integer'
                              AND OLD.cost BETWEEN -1000000000 AND 1000000000
                         THEN OLD.cost ELSE 0 END,
      spent = spent - CASE WHEN OLD.state IN ('spent', 'approved') AND typeof(OLD.cost) = 'integer'
                                AND OLD.cost BETWEEN -1000000000 AND 1000000000
                           THEN OLD.cost ELSE 0 END,
      odd = odd - CASE WHEN typeof(OLD.cost) = 'integer' AND OLD.cost BETWEEN -1000000000 AND 1000000000
                       THEN 0 ELSE 1 END
  WHERE uid = OLD.uid;
END;

CREATE TRIGGER redemption_totals_update_new AFTER UPDATE OF uid, cost, state ON redemptions
WHEN NEW.state IN ('pending', 'spent', 'approved')
BEGIN
  INSERT INTO redemption_totals (uid, held, spent, odd)
  VALUES (NEW.uid,
          CASE WHEN NEW.state = 'pending' AND typeof(NEW.cost) = 'integer'
                    AND NEW.cost BETWEEN -1000000000 AND 1000000000
               THEN NEW.cost ELSE 0 END,
          CASE WHEN NEW.state IN ('spent', 'approved') AND typeof(NEW.cost) = 'integer'
                    AND NEW.cost BETWEEN -1000000000 AND 1000000000
               THEN NEW.cost ELSE 0 END,
          CASE WHEN typeof(NEW.cost) = 'integer' AND NEW.cost BETWEEN -1000000000 AND 1000000000
               THEN 0 ELSE 1 END)
  ON CONFLICT (uid) DO UPDATE SET held = held + excluded.held, spent = spent + excluded.spent,
                                  odd = odd + excluded.odd;
END;
