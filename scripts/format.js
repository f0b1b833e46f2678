// Numbers, points, dates and times as the reader's locale writes them. No DOM
// here: `makeFormat(locale, timeZone)` gives the same words in a browser and
// in a test. The page passes neither, so Intl uses the browser's own locale
// and time zone.

const MINUTE = 60;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// Intl writes a negative number with the ASCII hyphen in most locales; the
// minus sign proper reads better next to a "+" and is spoken as "minus".
const MINUS = "\u2212";

export function makeFormat(locale = undefined, timeZone = undefined) {
  const numbers = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 });
  const signedNumbers = new Intl.NumberFormat(locale, { maximumFractionDigits: 0, signDisplay: "exceptZero" });
  const asText = (formatter, n) =>
    formatter.formatToParts(n).map((part) => (part.type === "minusSign" ? MINUS : part.value)).join("");

  // A 12-hour clock reads "9:04 AM", a 24-hour one "09:04", as each locale's
  // short time style writes them; spelling the fields out (to add a weekday)
  // would otherwise lose the leading zero.
  const cycle = new Intl.DateTimeFormat(locale, { hour: "numeric", timeZone }).resolvedOptions().hourCycle;
  const hour = cycle === "h11" || cycle === "h12" ? "numeric" : "2-digit";
  const dates = (options) => new Intl.DateTimeFormat(locale, { timeZone, ...options });
  const sameYear = dates({ weekday: "short", day: "numeric", month: "short", hour, minute: "2-digit" });
  const otherYear = dates({ day: "numeric", month: "short", year: "numeric", hour, minute: "2-digit" });
  const clock = dates({ hour, minute: "2-digit" });
  const dayMonth = dates({ day: "numeric", month: "short" });
  const monthYear = dates({ month: "short", year: "numeric" });
  const yearOnly = dates({ year: "numeric" });
  const calendarDay = dates({ year: "numeric", month: "numeric", day: "numeric" });
  const relative = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });

  const format = {
    locale: numbers.resolvedOptions().locale,

    // "1,532", "−3" (grouped as the locale groups).
    number: (n) => asText(numbers, n),

    // "+5", "−3", "0".
    signed: (n) => asText(signedNumbers, n),

    // "point" or "points", as goes with `n`.
    pointsUnit: (n) => (Math.abs(n) === 1 ? "point" : "points"),

    // "1 point", "1,532 points", "−3 points".
    points: (n) => `${format.number(n)} ${format.pointsUnit(n)}`,

    // When something happened, as people say it: "now", "5 minutes ago",
    // "Mon 21 Dec, 09:04". A text that is not a date is shown as it is.
    when(timeText, now) {
      const t = Date.parse(timeText);
      if (Number.isNaN(t)) return timeText === "" ? "at an unknown time" : timeText;
      const age = now - t;
      if (age >= 0 && age < MINUTE * 1000) return relative.format(0, "second");
      if (age >= 0 && age < HOUR * 1000) return relative.format(-Math.floor(age / (MINUTE * 1000)), "minute");
      const date = new Date(t);
      return (yearOnly.format(date) === yearOnly.format(new Date(now)) ? sameYear : otherYear).format(date);
    },

    // A moment on the chart, given in seconds: "Mon 21 Dec, 09:04".
    moment: (seconds) => sameYear.format(new Date(seconds * 1000)),

    // The labels under a time axis whose ticks (`splits`, seconds) are
    // `step` seconds apart: clock times, with the day under the first tick
    // and under each tick that starts another day; days; months; years.
    axisTimes(splits, step) {
      const at = (seconds) => new Date(seconds * 1000);
      if (step >= 360 * DAY) return splits.map((s) => yearOnly.format(at(s)));
      if (step >= 28 * DAY) return splits.map((s) => monthYear.format(at(s)));
      if (step >= DAY) return splits.map((s) => dayMonth.format(at(s)));
      let lastDay = null;
      return splits.map((s) => {
        const day = calendarDay.format(at(s));
        const label = day === lastDay ? clock.format(at(s)) : `${clock.format(at(s))}\n${dayMonth.format(at(s))}`;
        lastDay = day;
        return label;
      });
    },
  };
  return format;
}
