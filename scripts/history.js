// The history, newest first, with Undo for what may still be undone.
import * as api from "./api.js";
import { canUndo, newestFirst, pairUndone, undoRequest } from "./ledger.js";
import { undoFailure, undoneText } from "./messages.js";
import { byId, element, whileBusy } from "./view.js";

const PAGE_SIZE = 25;
// Undo runs out and "5 minutes ago" grows old: the list is drawn again this often.
const REDRAW_MS = 30 * 1000;

// Replies to an undo after which the list on screen is out of date.
const STALE = new Set([404, 409, 422]);

export function createHistory(page) {
  const { format } = page;
  const list = byId("history-list");
  let shown = PAGE_SIZE;
  let clock = 0;

  function render() {
    if (page.user === null) return;
    const now = Date.now();
    const entries = newestFirst(pairUndone(page.history));
    // Keep the keyboard where it was when a redraw replaces the focused button.
    const focusedIndex = document.activeElement?.dataset?.entry;
    list.replaceChildren(...entries.slice(0, shown).map((entry) => item(entry, now)));
    if (focusedIndex !== undefined) list.querySelector(`[data-entry="${focusedIndex}"]`)?.focus();
    byId("history-empty").hidden = entries.length > 0;
    byId("history-more").hidden = entries.length <= shown;
    clearInterval(clock);
    clock = setInterval(render, REDRAW_MS);
  }

  function item(entry, now) {
    const who = page.userName(entry.uid);
    const what = page.rowName(entry);
    const when = format.when(entry.time, now);
    const line = element(
      "p",
      { className: "entry-line" },
      element("span", { className: "entry-who", text: who }),
      " ",
      element("span", { className: "entry-what", text: entry.reversal ? `undid ${what}` : what }),
    );
    const points = element("span", {
      className: `points-badge entry-points${entry.pointsGained < 0 ? " points-negative" : ""}`,
      text: format.signed(entry.pointsGained),
    });
    const time = element("time", { className: "entry-when", text: when, attributes: { datetime: entry.time } });
    const actions = element("span", { className: "entry-actions" });
    if (entry.undone && !entry.reversal) actions.append(element("span", { className: "tag", text: "Undone" }));
    if (canUndo(entry, page.user, now)) {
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
    shown = PAGE_SIZE;
    list.replaceChildren();
    byId("history-empty").hidden = true;
    byId("history-more").hidden = true;
  }

  byId("history-more").addEventListener("click", () => {
    shown += PAGE_SIZE;
    render();
  });
  return { render, undo, reset };
}
