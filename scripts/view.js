// Small helpers for building the page. Text from the service only ever goes
// in as text nodes or attribute values, never as markup.

// An element with `options` (className, text, attributes, hidden) and children
// (elements or strings, which become text).
export function element(tag, options = {}, ...children) {
  const node = document.createElement(tag);
  if (options.className) node.className = options.className;
  if (options.text !== undefined) node.textContent = options.text;
  for (const [name, value] of Object.entries(options.attributes ?? {})) node.setAttribute(name, String(value));
  if (options.hidden) node.hidden = true;
  for (const child of children) {
    if (child !== null && child !== undefined && child !== false) node.append(child);
  }
  return node;
}

const sameYear = new Intl.DateTimeFormat(undefined, {
  weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit",
});
const otherYear = new Intl.DateTimeFormat(undefined, {
  day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit",
});
const relative = new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });

// When something happened, as people say it: "just now", "5 minutes ago",
// "Sun 20 Dec, 10:05". A text that is not a date is shown as it is.
export function whenText(timeText, now) {
  const t = Date.parse(timeText);
  if (Number.isNaN(t)) return timeText === "" ? "at an unknown time" : timeText;
  const age = now - t;
  if (age >= 0 && age < 60 * 1000) return "just now";
  if (age >= 0 && age < 60 * 60 * 1000) return relative.format(-Math.floor(age / 60000), "minute");
  const date = new Date(t);
  return (date.getFullYear() === new Date(now).getFullYear() ? sameYear : otherYear).format(date);
}

// Marks `button` busy (disabled, with `label` while it lasts) until `work` settles.
export async function whileBusy(button, label, work) {
  const before = button.textContent;
  // A disabled button drops the focus; the keyboard must find it again after.
  const hadFocus = document.activeElement === button;
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  if (label) button.textContent = label;
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.removeAttribute("aria-busy");
    if (label) button.textContent = before;
    if (hadFocus && button.isConnected && (document.activeElement === document.body || document.activeElement === null)) {
      button.focus();
    }
  }
}
