// The Rewards card, for everyone: what there is to spend ("N to spend"
// beside the points), the shelf with its Redeem buttons, what waits for an
// admin (a claim with Withdraw, asked in its row), and everyone's spending
// with Undo where it is allowed. Admins also add rewards and retire or
// restore them here. It also answers the activities' question whether a
// Done is a claim.
import * as api from "./rewards-api.js";
import { MOST_PAGE_ROWS } from "./api.js";
import { isAdmin } from "./ledger.js";
import { claimedText, failure, redeemedText, redemptionUndoneText, withdrawnText } from "./messages.js";
import {
  QUEUE_PAGE, canUndoRedemption, declineText, formFromReward, limitPeriodsStart, recentlyDeclined, redeemBlock,
  redemptionUndoLabel, refusalText, rewardFromForm, rewardNamed, shelfText, spendingText, stateWords,
} from "./rewards-logic.js";
import { byId, element, smallButton, whileBusy } from "./view.js";

// Lines of the spending asked for at a time; "Show more" asks for the next.
const SPENDING_SHOWN = 12;
// The newest declined lines of one's own asked for; those of the last week show.
const DECLINED_PAGE = 20;

const noPage = () => ({ rows: [], next: null });

// What the card and the approvals show, each list as far as it is loaded
// ({ rows, next }: newest first, and the cursor of the next page or null).
export function emptyRewards() {
  return {
    rewards: [],
    balance: null,
    marked: new Set(),
    mine: [],  // the caller's own lines of the current limit periods, for what they may still redeem
    periods: null,  // the household's periods of now (GET /getPeriods), whose week and month the limits count
    waiting: { redemptions: [], claims: [] },  // the caller's own pending lines
    declined: { redemptions: [], claims: [] },  // the caller's own newest declined lines
    spending: noPage(),  // everyone's lines
    queue: { redemptions: noPage(), claims: noPage() },  // everyone's pending lines, for admins
  };
}

// As many rows as `list` holds (at least `least`), up to the most one page
// holds: after a change the lists come back as long as they were.
const asLong = (list, least) => Math.min(MOST_PAGE_ROWS, Math.max(least, list.rows.length));

export function createRewards(page) {
  const { format } = page;
  const form = byId("reward-form");
  const error = byId("reward-error");
  // The reward the form edits, or null while it adds a new one.
  let editing = null;

  function state() {
    return page.rewards;
  }

  function renderBalance() {
    const { balance } = state();
    const shown = byId("my-balance");
    shown.hidden = balance === null;
    if (balance === null) return;
    const held = balance.held > 0 ? ` (${format.points(balance.held)} held)` : "";
    shown.textContent = `${format.number(balance.balance)} to spend${held}`;
  }

  function renderShelf() {
    const { rewards, balance, mine, periods } = state();
    const admin = isAdmin(page.user);
    const now = new Date();
    const shown = rewards.filter((reward) => admin || !reward.retired);
    byId("reward-list").replaceChildren(...shown.map((reward) => {
      const block = redeemBlock(reward, balance?.balance ?? 0, mine, page.user.uid, now, format, periods);
      const noteId = `reward-note-${reward.id}`;
      const redeem = element("button", {
        className: "button button-small button-secondary",
        text: "Redeem",
        attributes: { type: "button", "aria-label": `Redeem ${reward.name}`, "aria-describedby": noteId },
      });
      redeem.disabled = block !== null;
      redeem.addEventListener("click", () => redeemOne(reward, redeem));
      const actions = element("div", { className: "entry-actions" }, redeem);
      if (admin) {
        const toggle = element("button", {
          className: "button button-small button-quiet",
          text: reward.retired ? "Restore" : "Retire",
          attributes: { type: "button", "aria-label": `${reward.retired ? "Restore" : "Retire"} ${reward.name}` },
        });
        toggle.addEventListener("click", () => setRetired(reward, !reward.retired, toggle));
        const edit = element("button", {
          className: "button button-small button-quiet",
          text: "Edit",
          attributes: { type: "button", "aria-label": `Edit ${reward.name}` },
        });
        edit.addEventListener("click", () => startEditing(reward));
        actions.prepend(edit, toggle);
      }
      return element("li", { className: `entry reward${reward.retired ? " reward-retired" : ""}` },
        element("span", { className: "entry-line reward-name", text: reward.name }),
        element("span", { className: "entry-points points-badge", text: format.number(reward.cost) ,
          attributes: { "aria-hidden": "true" } }),
        element("span", { className: "entry-when", attributes: { id: noteId } },
          shelfText(reward, format), block ? element("span", { className: "reward-block", text: ` — ${block}` }) : null),
        actions);
    }));
    byId("rewards-empty").hidden = shown.length > 0;
  }

  // Asks in the row before withdrawing, as Manage does before a removal;
  // Keep (or Escape) puts the row back untouched.
  function confirmWithdrawal(row, claim, name, asked) {
    const kept = [...row.childNodes];
    const question = `Withdraw ${name}?`;
    const putBack = () => {
      row.replaceChildren(...kept);
      asked.focus();
    };
    const keep = smallButton("Keep", `Keep: ${question}`, putBack);
    row.addEventListener("keydown", function onEscape(event) {
      if (event.key !== "Escape" || !row.contains(keep)) return;
      // The message bar keeps its own Escape.
      event.stopPropagation();
      row.removeEventListener("keydown", onEscape);
      putBack();
    });
    row.replaceChildren(element("span", { className: "waiting-question", text: question }),
      element("span", { className: "waiting-answers" },
        smallButton("Withdraw", `Withdraw: ${question}`, (button) => withdrawOne(claim, name, button)), keep));
    keep.focus();
  }

  function waitingClaim(claim) {
    const name = page.taskName(claim.tid);
    const row = element("li", { className: "waiting" },
      `${name}, ${format.points(claim.points)}`,
      element("span", { className: "tag", text: "waiting" }));
    row.append(smallButton("Withdraw", `Withdraw: ${name}`, (button) => confirmWithdrawal(row, claim, name, button)));
    return row;
  }

  function renderWaiting() {
    const { claims, redemptions } = state().waiting;
    const mine = [
      ...claims.map(waitingClaim),
      ...redemptions.map((line) =>
        element("li", { className: "waiting" }, `${line.rewardName}, ${format.points(line.cost)} held`,
          element("span", { className: "tag", text: "waiting" }))),
    ];
    byId("waiting-list").replaceChildren(...mine);
    byId("waiting-title").hidden = mine.length === 0;
  }

  // What an admin declined of one's own lately, with their reason, so that
  // a claim does not just vanish from the waiting list.
  function renderDeclined() {
    const { claims, redemptions } = state().declined;
    const now = new Date();
    const rows = recentlyDeclined(redemptions, claims, page.user.uid, now).map(({ kind, item }) => {
      const what = kind === "claim"
        ? `${page.taskName(item.tid)}, ${format.points(item.points)}`
        : `${item.rewardName}, ${format.points(item.cost)}`;
      return element("li", { className: "waiting declined" },
        element("span", { className: "declined-what" }, what, " ", element("span", { className: "tag", text: "declined" })),
        element("span", { className: "declined-why", text: `${declineText(item, page.userName(item.decidedBy))} ` },
          element("time", { className: "muted", text: format.when(item.decidedTime, now),
            attributes: { datetime: item.decidedTime } })));
    });
    byId("declined-list").replaceChildren(...rows);
    byId("declined-title").hidden = rows.length === 0;
  }

  function renderSpending() {
    const { spending } = state();
    const now = new Date();
    const lines = spending.rows;
    byId("spending-list").replaceChildren(...lines.map((line) => {
      const mine = line.uid === page.user.uid;
      const words = stateWords(line.state);
      const actions = element("div", { className: "entry-actions" });
      if (canUndoRedemption(line, page.user, now)) {
        const label = redemptionUndoLabel(page.user);
        const undo = element("button", {
          className: "button button-small button-quiet",
          text: label,
          attributes: { type: "button", "aria-label": `${label}: ${line.rewardName}` },
        });
        undo.addEventListener("click", () => undoOne(line, undo));
        actions.append(undo);
      }
      const stopped = line.state === "declined" || line.state === "undone";
      const declined = line.state === "declined"
        ? element("span", { className: "entry-reason", text: declineText(line, page.userName(line.decidedBy)) })
        : null;
      return element("li", { className: `entry${stopped ? " entry-undone" : ""}` },
        element("span", { className: "entry-line" },
          element("span", { className: "entry-what", text: spendingText(line, page.userName(line.uid), mine, format) }),
          words ? " " : null, words ? element("span", { className: "tag", text: words }) : null, declined),
        element("span", { className: "entry-points points-badge points-negative", text: format.signed(-line.cost),
          attributes: { "aria-hidden": "true" } }),
        element("span", { className: "entry-when", text: format.when(line.time, now) }),
        actions);
    }));
    byId("spending-empty").hidden = lines.length > 0;
    byId("spending-more").hidden = spending.next === null;
  }

  const spendingMore = byId("spending-more");
  spendingMore.addEventListener("click", async () => {
    const asked = state().spending;
    if (asked.next === null) return;
    const loaded = await page.load([() => whileBusy(spendingMore, "",
      () => api.getRedemptionsPage({ limit: SPENDING_SHOWN, before: asked.next }))]);
    // A reload meanwhile brought lists of its own.
    if (loaded === null || state().spending !== asked) return;
    const [{ rows, next }] = loaded;
    page.rewards = { ...state(), spending: { rows: [...asked.rows, ...rows], next } };
    renderSpending();
  });

  function render() {
    byId("rewards").hidden = Boolean(state().unavailable);
    renderBalance();
    renderShelf();
    renderWaiting();
    renderDeclined();
    renderSpending();
    form.hidden = !isAdmin(page.user);
    // A reward retired or gone meanwhile is still edited from the form's own copy.
    if (form.hidden) stopEditing();
  }

  // After a change: the card, the approvals and the scores, from the service.
  async function changed() {
    await page.rewardsChanged();
  }

  function tell(failed) {
    if (failed?.status === 401) {
      page.failed(failed);
      return;
    }
    page.messages.show(refusalText(failed, failure), { kind: "error" });
  }

  async function redeemOne(reward, button) {
    let line;
    try {
      line = await whileBusy(button, "", () => api.redeemReward(reward.id));
    } catch (failed) {
      tell(failed);
      await changed();
      return;
    }
    page.messages.show(redeemedText(line, format), {
      kind: "success",
      action: { label: redemptionUndoLabel(page.user), run: () => undoOne(line, null) },
    });
    await changed();
  }

  async function undoOne(line, button) {
    let after;
    try {
      const work = () => api.undoRedemption(line.id);
      after = button ? await whileBusy(button, "", work) : await work();
    } catch (failed) {
      tell(failed);
      await changed();
      return;
    }
    page.messages.show(redemptionUndoneText(after, format), { kind: "success" });
    await changed();
  }

  // The person's own waiting claim, taken back before an admin decides.
  async function withdrawOne(claim, name, button) {
    try {
      await whileBusy(button, "", () => api.withdrawClaim(claim.id));
    } catch (failed) {
      tell(failed);
      await changed();
      return;
    }
    page.messages.show(withdrawnText(name), { kind: "success" });
    await changed();
  }

  async function setRetired(reward, retired, button) {
    try {
      await whileBusy(button, "", () => api.updateReward({ ...reward, retired: retired ? 1 : 0 }));
    } catch (failed) {
      tell(failed);
      return;
    }
    page.messages.show(`${retired ? "Retired" : "Restored"}: ${reward.name}.`, { kind: "success" });
    await changed();
  }

  // The form edits `reward`: its values in the fields, a title and a button
  // that say so, and Cancel to go back to adding.
  function startEditing(reward) {
    editing = reward;
    const values = formFromReward(reward);
    for (const name of ["name", "cost", "stock", "limit", "period"]) form.elements[name].value = values[name];
    form.elements.needsApproval.checked = values.needsApproval;
    error.textContent = "";
    byId("reward-form-title").textContent = `Edit “${reward.name}”`;
    byId("reward-add").textContent = "Save changes";
    byId("reward-cancel").hidden = false;
    form.elements.name.focus();
    form.scrollIntoView({ block: "nearest" });
  }

  // Back to adding a new reward; `refocus` puts the focus back on the Edit
  // button of the reward that was edited.
  function stopEditing({ refocus = false } = {}) {
    const was = editing;
    editing = null;
    form.reset();
    error.textContent = "";
    byId("reward-form-title").textContent = "Add a reward";
    byId("reward-add").textContent = "Add reward";
    byId("reward-cancel").hidden = true;
    if (refocus && was) {
      [...byId("reward-list").querySelectorAll("button")]
        .find((button) => button.getAttribute("aria-label") === `Edit ${was.name}`)?.focus();
    }
  }

  function showFieldError(field, message) {
    error.textContent = message;
    const input = form.querySelector(`[name="${field}"]`);
    if (input) input.focus();
  }

  // A name another reward has: the service's sentence, and where to go
  // instead, since restocking or changing that one is its Edit.
  function nameTakenMessage(failed, name) {
    const other = rewardNamed(state().rewards, name, editing?.id ?? 0);
    if (failed.detail.field !== "name" || !other) return failed.detail.message;
    return `${failed.detail.message} To restock or change “${other.name}”, use its Edit button in the list above.`;
  }

  async function submit(event) {
    event.preventDefault();
    const values = Object.fromEntries(new FormData(form));
    const checked = rewardFromForm({ ...values, needsApproval: form.elements.needsApproval.checked });
    if (!checked.reward) {
      showFieldError(checked.field, checked.message);
      return;
    }
    error.textContent = "";
    const edited = editing;
    try {
      await whileBusy(byId("reward-add"), edited ? "Saving…" : "Adding…", () => (edited
        ? api.updateReward({ ...checked.reward, id: edited.id, retired: edited.retired })
        : api.addReward(checked.reward)));
    } catch (failed) {
      if (failed?.detail?.field) showFieldError(failed.detail.field, nameTakenMessage(failed, checked.reward.name));
      else tell(failed);
      return;
    }
    const shown = shelfText({ ...checked.reward, retired: edited?.retired ?? 0 }, format);
    page.messages.show(edited ? `Saved “${checked.reward.name}”: ${shown}.`
      : `Added the reward “${checked.reward.name}”, for ${format.points(checked.reward.cost)}.`, { kind: "success" });
    if (edited) {
      editing = { ...edited, name: checked.reward.name };
      await changed();
      stopEditing({ refocus: true });
      return;
    }
    form.reset();
    await changed();
  }

  // A member's Done on a marked activity: a claim for an admin to approve.
  async function claim(task, button) {
    try {
      await whileBusy(button, "", () => api.claimTask(task.tid));
    } catch (failed) {
      tell(failed);
      return;
    }
    page.messages.show(claimedText(task.name, task.points, format), { kind: "success" });
    await changed();
  }

  function reset() {
    byId("reward-list").replaceChildren();
    byId("waiting-list").replaceChildren();
    byId("declined-list").replaceChildren();
    byId("declined-title").hidden = true;
    byId("spending-list").replaceChildren();
    byId("spending-more").hidden = true;
    byId("my-balance").hidden = true;
    stopEditing();
    form.hidden = true;
  }

  form.addEventListener("submit", submit);
  byId("reward-cancel").addEventListener("click", () => stopEditing({ refocus: true }));
  form.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || editing === null) return;
    // Escape here cancels the edit; the message bar keeps its own Escape.
    event.stopPropagation();
    stopEditing({ refocus: true });
  });
  return {
    render,
    reset,
    claim,
    needsApproval: (tid) => state().marked.has(tid),
    // The points to spend again, after a completion or an undo; null when
    // the card is away (an older file) or the call failed (page.load has
    // said why).
    async loadBalance() {
      if (state().balance === null) return null;
      const loaded = await page.load([api.getBalance]);
      return loaded === null ? null : loaded[0];
    },
    // Everything the card and the approvals show, in one go, each list as
    // long as it was loaded before; null when it could not be loaded
    // (page.load has said why). Each call asks only for what is shown: the
    // caller's own lines of the limits' periods and own pending ones, a page
    // of the spending and, for admins, of what waits.
    // A database not yet migrated answers 503: the card stays away then.
    async load() {
      const unmigrated = (call) => async () => {
        try {
          return await call();
        } catch (failed) {
          if (failed?.status === 503) return undefined;
          throw failed;
        }
      };
      const { uid } = page.user;
      const before = state();
      const edges = await page.load([() => page.currentPeriods()]);
      if (edges === null) return null;
      const [periods] = edges;
      const own = { uid, state: "pending", limit: MOST_PAGE_ROWS };
      const declined = { uid, state: "declined", limit: DECLINED_PAGE };
      const calls = [api.getRewards, api.getBalance, api.getApprovalActivities,
        () => api.getRedemptionsPage({ uid, from: limitPeriodsStart(new Date(), periods).toISOString(), limit: MOST_PAGE_ROWS }),
        () => api.getRedemptionsPage(own), () => api.getClaimsPage(own),
        () => api.getRedemptionsPage(declined), () => api.getClaimsPage(declined),
        () => api.getRedemptionsPage({ limit: asLong(before.spending, SPENDING_SHOWN) })];
      if (isAdmin(page.user)) {
        const { queue } = before;
        calls.push(() => api.getRedemptionsPage({ state: "pending", limit: asLong(queue.redemptions, QUEUE_PAGE) }),
          () => api.getClaimsPage({ state: "pending", limit: asLong(queue.claims, QUEUE_PAGE) }));
      }
      const loaded = await page.load(calls.map(unmigrated));
      if (loaded === null) return null;
      if (loaded.includes(undefined)) return { ...emptyRewards(), unavailable: true };
      const [rewards, balance, marked, mine, waitingLines, waitingClaims, declinedLines, declinedClaims, spending,
        queueLines, queueClaims] = loaded;
      return {
        rewards,
        balance,
        marked: new Set(marked),
        mine: mine.rows,
        periods,
        waiting: { redemptions: waitingLines.rows, claims: waitingClaims.rows },
        declined: { redemptions: declinedLines.rows, claims: declinedClaims.rows },
        spending,
        queue: { redemptions: queueLines ?? noPage(), claims: queueClaims ?? noPage() },
      };
    },
  };
}
