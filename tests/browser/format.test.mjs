// Numbers, points, dates and the chart's time axis in the reader's locale,
// outside a browser. Times are read in UTC so that the test holds anywhere.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { makeFormat } from "../../scripts/format.js";

// Intl puts narrow and other no-break spaces in times ("9:04 AM"): compare
// them as plain spaces.
const plain = (text) => text.replace(/[\u00a0\u202f]/g, " ");
const at = (text) => Date.parse(text);
const seconds = (text) => Date.parse(text) / 1000;
const HOUR = 3600;
const DAY = 24 * HOUR;

const locales = {
  "en-GB": {
    numbers: ["1,532", "−1,532", "+1,532", "0", "1,000,000"],
    points: ["1 point", "1,532 points", "0 points", "−1 point", "−1,532 points"],
    when: ["now", "5 minutes ago", "Mon 21 Dec, 08:04", "3 Jan 2025, 18:30"],
    hours: ["00:00\n21 Dec", "06:00", "12:00", "18:00", "00:00\n22 Dec"],
    days: ["14 Dec", "15 Dec", "16 Dec"],
  },
  "en-US": {
    numbers: ["1,532", "−1,532", "+1,532", "0", "1,000,000"],
    points: ["1 point", "1,532 points", "0 points", "−1 point", "−1,532 points"],
    when: ["now", "5 minutes ago", "Mon, Dec 21, 8:04 AM", "Jan 3, 2025, 6:30 PM"],
    hours: ["12:00 AM\nDec 21", "6:00 AM", "12:00 PM", "6:00 PM", "12:00 AM\nDec 22"],
    days: ["Dec 14", "Dec 15", "Dec 16"],
  },
  "de-DE": {
    numbers: ["1.532", "−1.532", "+1.532", "0", "1.000.000"],
    points: ["1 point", "1.532 points", "0 points", "−1 point", "−1.532 points"],
    when: ["jetzt", "vor 5 Minuten", "Mo., 21. Dez., 08:04", "3. Jan. 2025, 18:30"],
    hours: ["00:00\n21. Dez.", "06:00", "12:00", "18:00", "00:00\n22. Dez."],
    days: ["14. Dez.", "15. Dez.", "16. Dez."],
  },
};

for (const [locale, expected] of Object.entries(locales)) {
  describe(locale, () => {
    const format = makeFormat(locale, "UTC");
    const now = at("2026-12-21T10:00:00.000Z");

    test("numbers are grouped and signed as the locale writes them", () => {
      assert.deepEqual(
        [format.number(1532), format.number(-1532), format.signed(1532), format.signed(0), format.number(1000000)],
        expected.numbers);
    });

    test("points say point or points", () => {
      assert.deepEqual([1, 1532, 0, -1, -1532].map(format.points), expected.points);
    });

    test("history times: just now, minutes ago, this year and another year", () => {
      const times = ["2026-12-21T09:59:30.000Z", "2026-12-21T09:55:00.000Z", "2026-12-21T08:04:00.000Z",
        "2025-01-03T18:30:00.000Z"];
      assert.deepEqual(times.map((t) => plain(format.when(t, now))), expected.when);
    });

    test("the chart's time axis: clock times with the day where it starts, or days", () => {
      const hours = [0, 6, 12, 18, 24].map((h) => seconds("2026-12-21T00:00:00.000Z") + h * HOUR);
      assert.deepEqual(format.axisTimes(hours, 6 * HOUR).map(plain), expected.hours);
      const days = [0, 1, 2].map((d) => seconds("2026-12-14T00:00:00.000Z") + d * DAY);
      assert.deepEqual(format.axisTimes(days, DAY).map(plain), expected.days);
    });
  });
}

test("months and years on a long axis", () => {
  const format = makeFormat("en-GB", "UTC");
  assert.deepEqual(format.axisTimes([seconds("2026-11-01T00:00:00.000Z"), seconds("2026-12-01T00:00:00.000Z")], 30 * DAY),
    ["Nov 2026", "Dec 2026"]);
  assert.deepEqual(format.axisTimes([seconds("2025-01-01T00:00:00.000Z"), seconds("2026-01-01T00:00:00.000Z")], 365 * DAY),
    ["2025", "2026"]);
});

test("a time that is not a date is shown as it is", () => {
  const format = makeFormat("en-GB", "UTC");
  assert.deepEqual([format.when("yesterday", 0), format.when("", 0)], ["yesterday", "at an unknown time"]);
});
