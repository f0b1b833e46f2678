// The history, newest first, with Undo for what may still be undone.
import * as api from "./api.js";
import { canUndo, newestFirst, pairUndone, undoRequest, writerOf } from "./ledger.js";
import { undoFailure, undoneText } from "./messages.js";
import { byId, element, whileBusy } from "./view.js";

// Rows asked for at a time; "Show more" asks for the next page.
const PAGE_SIZE = 50;
// Undo runs out and "5 minutes ago" grows old: the list is drawn again this often.
const REDRAW_MS = 30 * 1000;

// Replies to an undo after which the list on screen is out of date.
const STALE = new Set([404, 409, 422]);

export function createHistory(page) {
  const { format } = page;
  const list = byId("history-list");
  let clock = 0;

  function render() {
    if (page.user === null) return;
    const now = Date.now();
    // The service lists newest first; the pairing reads the rows as recorded.
    const entries = newestFirst(pairUndone([...page.history].reverse()));
    // Keep the keyboard where it was when a redraw replaces the focused button.
    const focusedIndex = document.activeElement?.dataset?.entry;
    list.replaceChildren(...entries.map((entry) => item(entry, now)));
    if (focusedIndex !== undefined) list.querySelector(`[data-entry="${focusedIndex}"]`)?.focus();
    byId("history-empty").hidden = entries.length > 0;
    byId("history-more").hidden = page.historyNext === null;
    clearInterval(clock);
    clock = setInterval(render, REDRAW_MS);
  }

  // What a line says was done: a reversal names who undid it, and whose it
  // was when that was someone else ("sam undid Dishes for robin").
  function lineOf(entry, who, what) {
    if (!entry.reversal) return { doer: who, done: what };
    const undoer = writerOf(entry);
    if (undoer === entry.uid) return { doer: who, done: `undid ${what}` };
    return { doer: page.userName(undoer), done: `undid ${what} for ${who}` };
  }

  function item(entry, now) {
    const who = page.userName(entry.uid);
    const what = page.rowName(entry);
    const when = format.when(entry.time, now);
    const { doer, done } = lineOf(entry, who, what);
    const line = element(
      "p",
      { className: "entry-line" },
      element("span", { className: "entry-who", text: doer }),
      " ",
      element("span", { className: "entry-what", text: done }),
    );
    const points = element("span", {
      className: `points-badge entry-points${entry.pointsGained < 0 ? " points-negative" : ""}`,
      text: format.signed(entry.pointsGained),
    });
    const time = element("time", { className: "entry-when", text: when, attributes: { datetime: entry.time } });
    const actions = element("span", { className: "entry-actions" });
    if (entry.undone && !entry.reversal) actions.append(element("span", { className: "tag", text: "Undone" }));
    if (canUndo(entry, page.user, now, page.tasks)) {
      const button = element("button", {
        className: "button button-small button-quiet",
        text: "Undo",
        attributes: { type: "button", "aria-label": `Undo ${what} by ${who}, ${when}` },
      });
      button.dataset.entry = String(entry.index);
      button.addEventListener("click", () => undo(entry, button));
      actions.append(button);
    }
    const classes = ["entry"];
    if (entry.undone) classes.push("entry-undone");
    if (entry.reversal) classes.push("entry-reversal");
    return element("li", { className: classes.join(" ") }, line, points, time, actions);
  }

  // Undoes the completion `target` ({ uid, tid, time, pointsGained }) names,
  // from its Undo `button` or (null) from the message that confirmed it.
  async function undo(target, button) {
    let reversal;
    try {
      const post = () => api.undoCompletion(undoRequest(target));
      reversal = await (button ? whileBusy(button, "", post) : post());
    } catch (failed) {
      page.failed(failed, undoFailure);
      if (STALE.has(failed.status)) await page.changed();
      return;
    }
    const points = reversal ? -reversal.pointsGained : target.pointsGained;
    const mine = target.uid === page.user.uid;
    const undone = { who: page.userName(target.uid), mine, what: page.rowName(target), points };
    page.messages.show(undoneText(undone, format));
    await page.changed();
    // The undo button has gone with the redraw; keep the keyboard near it.
    if (button !== null || document.activeElement === document.body) {
      byId("history-title").focus({ preventScroll: true });
    }
  }

  function reset() {
    clearInterval(clock);
    list.replaceChildren();
    byId("history-empty").hidden = true;
    byId("history-more").hidden = true;
  }

  // The newest rows again, as many as are loaded (at least a page): for a
  // load and after a change.
  function firstPages() {
    // As many rows as are loaded, up to the most one page of the service holds.
    const limit = Math.min(api.MOST_PAGE_ROWS, Math.max(PAGE_SIZE, page.history.length));
    return api.getHistoryPage({ limit });
  }

  const more = byId("history-more");
  more.addEventListener("click", async () => {
    if (page.historyNext === null) return;
    const asked = page.historyNext;
    const loaded = await page.load([() => whileBusy(more, "", () => api.getHistoryPage({ limit: PAGE_SIZE, before: asked }))]);
    if (loaded === null || page.historyNext !== asked) return;
    const [{ rows, next }] = loaded;
    // Older bonuses than the first page's have reasons not asked for yet.
    await page.learnReasons(rows);
    if (page.historyNext !== asked) return;
    page.history = [...page.history, ...rows];
    page.historyNext = next;
    render();
  });
  return { render, undo, reset, firstPages };
}
