// The Approvals card, for admins: what waits for a decision (redemptions
// whose points are held, and claims of completions), with a count beside
// its title, and the activities whose completions need approval.
import * as api from "./rewards-api.js";
import { isAdmin } from "./ledger.js";
import { decidedText, failure } from "./messages.js";
import { QUEUE_PAGE, refusalText, shownQueue } from "./rewards-logic.js";
import { byId, element, whileBusy } from "./view.js";

export function createApprovals(page) {
  const { format } = page;
  const card = byId("approvals");

  function describe(entry) {
    const who = page.userName(entry.item.uid);
    if (entry.kind === "redemption") {
      return { who, what: entry.item.rewardName, line: `${who} asks for ${entry.item.rewardName}, ${format.points(entry.item.cost)}` };
    }
    const what = page.taskName(entry.item.tid);
    return { who, what, line: `${who} did ${what}, ${format.points(entry.item.points)}` };
  }

  function renderQueue() {
    const { redemptions, claims } = page.rewards.queue;
    const { waiting, more } = shownQueue(redemptions, claims);
    const now = new Date();
    byId("approvals-list").replaceChildren(...waiting.map((entry) => {
      const { who, what, line } = describe(entry);
      const reasonId = `approval-reason-${entry.kind}-${entry.item.id}`;
      const reason = element("input", {
        className: "approval-reason",
        attributes: { id: reasonId, type: "text", maxlength: "200", autocomplete: "off", placeholder: "Reason (optional)" },
      });
      const reasonLabel = element("label", { className: "visually-hidden", text: `Reason for declining: ${what} for ${who}`,
        attributes: { for: reasonId } });
      const buttons = ["approve", "decline"].map((decision) => {
        const button = element("button", {
          className: `button button-small ${decision === "approve" ? "button-primary" : "button-quiet"}`,
          text: decision === "approve" ? "Approve" : "Decline",
          attributes: { type: "button", "aria-label": `${decision === "approve" ? "Approve" : "Decline"}: ${what} for ${who}` },
        });
        button.addEventListener("click", () => decide(entry, decision, reason.value, button, { who, what }));
        return button;
      });
      return element("li", { className: `entry approval approval-${entry.kind}` },
        element("span", { className: "entry-line", text: line }),
        element("span", { className: "entry-when", text: `${entry.kind === "claim" ? "Done" : "Asked"} ${format.when(entry.item.time, now)}` }),
        element("div", { className: "approval-decide" }, reasonLabel, reason, ...buttons));
    }));
    const count = byId("approvals-count");
    count.hidden = waiting.length === 0;
    count.textContent = `${format.number(waiting.length)}${more ? "+" : ""}`;
    count.setAttribute("aria-label", `${more ? "more than " : ""}${waiting.length} waiting`);
    byId("approvals-empty").hidden = waiting.length > 0;
    byId("approvals-more").hidden = !more;
  }

  // The next page of each list that has one; the queue shows what the pages
  // loaded cover.
  const more = byId("approvals-more");
  more.addEventListener("click", async () => {
    const asked = page.rewards.queue;
    const next = (list, call) => (list.next === null ? async () => list
      : async () => {
        const { rows, next: after } = await call({ state: "pending", limit: QUEUE_PAGE, before: list.next });
        return { rows: [...list.rows, ...rows], next: after };
      });
    const loaded = await page.load([() => whileBusy(more, "", () => Promise.all([
      next(asked.redemptions, api.getRedemptionsPage)(), next(asked.claims, api.getClaimsPage)()]))]);
    // A reload meanwhile brought a queue of its own.
    if (loaded === null || page.rewards.queue !== asked) return;
    const [[redemptions, claims]] = loaded;
    page.rewards = { ...page.rewards, queue: { redemptions, claims } };
    renderQueue();
  });

  function renderFlags() {
    const { marked } = page.rewards;
    byId("approval-flags").replaceChildren(...page.tasks.map((task) => {
      const id = `approval-flag-${task.tid}`;
      const box = element("input", { attributes: { id, type: "checkbox" } });
      box.checked = marked.has(task.tid);
      box.addEventListener("change", () => setFlag(task, box));
      return element("li", { className: "flag" }, box,
        element("label", { text: task.name === "" ? "(no name)" : task.name, attributes: { for: id } }));
    }));
  }

  async function decide(entry, decision, reason, button, { who, what }) {
    const call = entry.kind === "claim" ? api.decideClaim : api.decideRedemption;
    try {
      await whileBusy(button, "", () => call(entry.item.id, decision, reason));
    } catch (failed) {
      if (failed?.status === 401) page.failed(failed);
      else page.messages.show(refusalText(failed, failure), { kind: "error" });
      await page.rewardsChanged();
      return;
    }
    page.messages.show(decidedText(decision, what, who), { kind: "success" });
    await page.rewardsChanged();
  }

  async function setFlag(task, box) {
    box.disabled = true;
    try {
      await api.setActivityApproval(task.tid, box.checked);
    } catch (failed) {
      box.checked = !box.checked;
      if (failed?.status === 401) page.failed(failed);
      else page.messages.show(refusalText(failed, failure), { kind: "error" });
      return;
    } finally {
      box.disabled = false;
    }
    page.messages.show(`${task.name} ${box.checked ? "now needs" : "no longer needs"} an admin's approval.`,
      { kind: "success" });
    await page.rewardsChanged();
  }

  return {
    render() {
      card.hidden = !isAdmin(page.user) || Boolean(page.rewards.unavailable);
      if (card.hidden) return;
      renderQueue();
      renderFlags();
    },
    reset() {
      card.hidden = true;
      byId("approvals-list").replaceChildren();
      byId("approval-flags").replaceChildren();
      byId("approvals-count").hidden = true;
      byId("approvals-more").hidden = true;
    },
  };
}
