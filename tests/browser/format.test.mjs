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

// What each locale gives is asked of this machine's Intl, never written out:
// the words and their order change from one release of the locale data to
// the next (en-GB's weekday gained and lost a comma), while what the
// formatting chooses stays: which fields, the locale's own clock (a leading
// zero on a 24-hour one), the true minus sign, the day under the first tick
// of each day.
const MINUS = "\u2212";
function expectedFor(locale) {
  const intl = (options) => (date) => plain(new Intl.DateTimeFormat(locale, { timeZone: "UTC", ...options }).format(date));
  const clockText = intl({ timeStyle: "short" });
  const twelveHours = ["h11", "h12"].includes(
    new Intl.DateTimeFormat(locale, { hour: "numeric", timeZone: "UTC" }).resolvedOptions().hourCycle);
  const hour = twelveHours ? "numeric" : "2-digit";
  const number = (n) => new Intl.NumberFormat(locale).format(n);
  const dayMonth = intl({ day: "numeric", month: "short" });
  const relative = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
  const date = (text) => new Date(text);
  return {
    numbers: [number(1532), MINUS + number(1532), `+${number(1532)}`, number(0), number(1000000)],
    points: [`${number(1)} point`, `${number(1532)} points`, `${number(0)} points`, `${MINUS}${number(1)} point`,
      `${MINUS}${number(1532)} points`],
    when: [relative.format(0, "second"), relative.format(-5, "minute"),
      intl({ weekday: "short", day: "numeric", month: "short", hour, minute: "2-digit" })(date("2026-12-21T08:04:00.000Z")),
      intl({ day: "numeric", month: "short", year: "numeric", hour, minute: "2-digit" })(date("2025-01-03T18:30:00.000Z"))],
    // The clock as the locale's short time style writes it.
    clocks: [clockText(date("2026-12-21T08:04:00.000Z")), clockText(date("2025-01-03T18:30:00.000Z"))],
    hours: [0, 6, 12, 18, 24].map((h) => {
      const at = new Date(Date.parse("2026-12-21T00:00:00.000Z") + h * HOUR * 1000);
      return h % 24 === 0 ? `${clockText(at)}\n${dayMonth(at)}` : clockText(at);
    }),
    days: ["2026-12-14", "2026-12-15", "2026-12-16"].map((d) => dayMonth(date(`${d}T00:00:00.000Z`))),
    weekday: intl({ weekday: "short" })(date("2026-12-21T08:04:00.000Z")),
    years: ["2025", "2026"].map((y) => intl({ year: "numeric" })(date(`${y}-06-01T00:00:00.000Z`))),
    months: ["2026-11", "2026-12"].map((m) => intl({ month: "short", year: "numeric" })(date(`${m}-01T00:00:00.000Z`))),
  };
}

for (const locale of ["en-GB", "en-US", "de-DE"]) {
  describe(locale, () => {
    const format = makeFormat(locale, "UTC");
    const expected = expectedFor(locale);
    const now = at("2026-12-21T10:00:00.000Z");

    test("numbers are grouped as the locale groups them and signed with a true minus", () => {
      assert.deepEqual(
        [format.number(1532), format.number(-1532), format.signed(1532), format.signed(0), format.number(1000000)],
        expected.numbers);
    });

    test("points say point or points", () => {
      assert.deepEqual([1, 1532, 0, -1, -1532].map(format.points), expected.points);
    });

    test("history times: just now, minutes ago, this year with its weekday and another year with its year", () => {
      const times = ["2026-12-21T09:59:30.000Z", "2026-12-21T09:55:00.000Z", "2026-12-21T08:04:00.000Z",
        "2025-01-03T18:30:00.000Z"];
      const shown = times.map((t) => plain(format.when(t, now)));
      assert.deepEqual(shown, expected.when);
      // The clock of each date is the locale's own short time.
      assert.ok(shown[2].includes(expected.clocks[0]), `${shown[2]} has ${expected.clocks[0]}`);
      assert.ok(shown[3].includes(expected.clocks[1]), `${shown[3]} has ${expected.clocks[1]}`);
      assert.ok(shown[2].includes(expected.weekday) && !shown[2].includes("2026"), shown[2]);
      assert.ok(shown[3].includes("2025") && !shown[3].includes(expected.weekday), shown[3]);
    });

    test("the chart's time axis: clock times with the day where it starts, or days", () => {
      const hours = [0, 6, 12, 18, 24].map((h) => seconds("2026-12-21T00:00:00.000Z") + h * HOUR);
      assert.deepEqual(format.axisTimes(hours, 6 * HOUR).map(plain), expected.hours);
      const days = [0, 1, 2].map((d) => seconds("2026-12-14T00:00:00.000Z") + d * DAY);
      assert.deepEqual(format.axisTimes(days, DAY).map(plain), expected.days);
    });

    test("months and years on a long axis", () => {
      assert.deepEqual(format.axisTimes([seconds("2026-11-01T00:00:00.000Z"), seconds("2026-12-01T00:00:00.000Z")],
        30 * DAY).map(plain), expected.months);
      assert.deepEqual(format.axisTimes([seconds("2025-01-01T00:00:00.000Z"), seconds("2026-01-01T00:00:00.000Z")],
        365 * DAY).map(plain), expected.years);
    });
  });
}

test("a time that is not a date is shown as it is", () => {
  const format = makeFormat("en-GB", "UTC");
  assert.deepEqual([format.when("yesterday", 0), format.when("", 0)], ["yesterday", "at an unknown time"]);
});
