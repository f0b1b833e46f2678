// The activities: marking one done (for oneself, or for whoever an admin
// chooses under "Record for") and adding new ones.
import * as api from "./api.js";
import { isAdmin } from "./ledger.js";
import { doneFailure, doneText } from "./messages.js";
import { byId, element, whileBusy } from "./view.js";

const POINTS_LIMIT = 1000;

export function createActivities(page) {
  const { format } = page;
  const select = byId("record-for-user");
  const form = byId("add-form");
  const nameInput = byId("add-name");
  const pointsInput = byId("add-points");
  const error = byId("add-error");

  function renderRecordFor() {
    const admin = isAdmin(page.user);
    byId("record-for").hidden = !admin;
    if (!admin) return;
    const chosen = select.value === "" ? String(page.user.uid) : select.value;
    select.replaceChildren(
      ...page.recordable().map((user) => {
        const option = element("option", { text: user.uid === page.user.uid ? `${user.name} (you)` : user.name });
        option.value = String(user.uid);
        return option;
      }),
    );
    select.value = page.recordable().some((user) => String(user.uid) === chosen) ? chosen : String(page.user.uid);
  }

  // Whom a completion is for: oneself, or whoever an admin chose.
  function recordingFor() {
    if (!isAdmin(page.user) || select.value === "") return page.user.uid;
    return Number(select.value);
  }

  // An admin adds an activity; a member's form makes a suggestion for one,
  // and says so.
  function renderForm() {
    const admin = isAdmin(page.user);
    byId("add-title").textContent = admin ? "Add an activity" : "Suggest an activity";
    byId("add-button").textContent = admin ? "Add activity" : "Suggest";
  }

  function renderTasks() {
    const offered = page.offered ?? page.tasks;
    byId("activity-list").replaceChildren(
      ...offered.map((task) => {
        // For a member, a Done of a marked activity waits for an admin.
        const waits = !isAdmin(page.user) && page.needsApproval(task.tid);
        const button = element("button", {
          className: "button button-done",
          text: "Done",
          attributes: {
            type: "button",
            "aria-label": `Done: ${task.name}, ${format.points(task.points)}${waits ? ", needs approval" : ""}`,
          },
        });
        button.addEventListener("click", () => markDone(task, button));
        return element(
          "li",
          { className: "activity" },
          element("span", { className: "activity-name", text: task.name === "" ? "(no name)" : task.name },
            waits ? " " : null, waits ? element("span", { className: "tag", text: "needs approval" }) : null),
          element("span", {
            className: `points-badge${task.points < 0 ? " points-negative" : ""}`,
            text: format.signed(task.points),
            attributes: { "aria-hidden": "true" },
          }),
          button,
        );
      }),
    );
    byId("activities-empty").hidden = offered.length > 0;
  }

  async function markDone(task, button) {
    // A member's completion of a marked activity waits for an admin; an
    // admin's, for anyone, is recorded at once.
    if (!isAdmin(page.user) && page.needsApproval(task.tid)) {
      await page.claim(task, button);
      return;
    }
    const completion = {
      uid: recordingFor(),
      tid: task.tid,
      time: new Date().toISOString(),
      pointsGained: task.points,
    };
    try {
      await whileBusy(button, "", () => api.completeTask(completion));
    } catch (failed) {
      page.failed(failed, doneFailure);
      return;
    }
    const mine = completion.uid === page.user.uid;
    const done = { who: page.userName(completion.uid), mine, what: task.name, points: task.points };
    page.messages.show(doneText(done, format), {
      kind: "success",
      action: { label: "Undo", run: () => page.undo(completion, null) },
    });
    await page.changed();
  }

  async function addActivity(event) {
    event.preventDefault();
    const name = nameInput.value.trim();
    const pointsText = pointsInput.value.trim();
    const points = Number(pointsText);
    if (name === "") {
      error.textContent = "Say what is to be done.";
      nameInput.focus();
      return;
    }
    if (pointsText === "" || !Number.isInteger(points) || Math.abs(points) > POINTS_LIMIT) {
      error.textContent =
        `Points must be a whole number from ${format.number(-POINTS_LIMIT)} to ${format.number(POINTS_LIMIT)}.`;
      pointsInput.focus();
      return;
    }
    error.textContent = "";
    try {
      await whileBusy(byId("add-button"), "Adding…", () =>
        isAdmin(page.user) ? api.createTask(name, points) : api.suggestTask(name, points));
    } catch (failed) {
      if (typeof failed.field === "string") {
        error.textContent = failed.fieldMessage;
        return;
      }
      page.failed(failed);
      return;
    }
    nameInput.value = "";
    page.messages.show(isAdmin(page.user) ? `Added “${name}”, worth ${format.points(points)}.`
      : `Suggested “${name}”; an admin will look at it.`, { kind: "success" });
    nameInput.focus();
    // An admin's new activity also stands in Manage and among those that
    // may need approval: everything is loaded again. A member's suggestion
    // changes no list of theirs but the activities'.
    if (isAdmin(page.user)) {
      await page.managed();
      return;
    }
    const loaded = await page.load([api.getTasks, () => api.getActivities()]);
    if (loaded === null) return;
    [page.tasks, page.offered] = loaded;
    renderTasks();
  }

  // Nothing of the last user's: no list, nobody chosen, the form as new.
  function reset() {
    byId("activity-list").replaceChildren();
    select.replaceChildren();
    byId("record-for").hidden = true;
    form.reset();
    error.textContent = "";
  }

  pointsInput.min = String(-POINTS_LIMIT);
  pointsInput.max = String(POINTS_LIMIT);
  form.addEventListener("submit", addActivity);
  return {
    render() {
      renderForm();
      renderRecordFor();
      renderTasks();
    },
    renderTasks,
    reset,
  };
}
