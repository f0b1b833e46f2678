// The admin's Manage area: people, activities, bonuses, suggestions, the
// household's time zone and week, and the audit log. Every change goes to the service, which checks it again; a
// refused field shows its sentence beside the form.
import * as api from "./api.js";
import { isAdmin } from "./ledger.js";
import { fieldProblem, newLinkEffect, signInLink } from "./manage-rules.js";
import { suggestionAnsweredText } from "./messages.js";
import { byId, element, mount, pointsBadge, smallButton, unmount, whileBusy } from "./view.js";

// Open suggestions asked for at a time; "Show more" asks for the next page.
const SUGGESTIONS_PAGE = 50;

const wholeOrText = (text) => (text.trim() !== "" && Number.isFinite(Number(text)) ? Number(text) : text);

export function createManage(page) {
  // The open suggestions as far as loaded: newest first, and the next page's cursor.
  let suggestions = { rows: [], next: null };

  function showProblem(errorId, failed) {
    const problem = fieldProblem(failed);
    if (problem === null) {
      page.failed(failed);
      return;
    }
    byId(errorId).textContent = problem.message;
  }

  async function act(button, errorId, work, done) {
    byId(errorId).textContent = "";
    try {
      const result = await whileBusy(button, "", work);
      if (done) done(result);
    } catch (failed) {
      showProblem(errorId, failed);
      return;
    }
    await page.managed();
  }

  // Puts the row's content back as it was before a form or a question took
  // it, and the focus on `opener`, the button that asked for them, so that
  // the keyboard stays where it was rather than falling to the page's top.
  function restoreRow(row, kept, opener) {
    row.replaceChildren(...kept);
    if (opener?.isConnected) opener.focus();
  }

  // Escape in the row's form or question is its Cancel or Keep.
  function closeOnEscape(node, close) {
    node.addEventListener("keydown", (event) => {
      if (event.key !== "Escape") return;
      // The message bar's own Escape stays for the message bar alone.
      event.stopPropagation();
      event.preventDefault();
      close();
    });
  }

  // Replaces the row's content with a small form of `fields` ({ field, label,
  // value, type }); Save sends `save(values)`, Cancel (or Escape) puts the
  // row back with the focus on `opener`. A refusal naming a field shows its
  // sentence beside that input.
  function editInRow(row, title, fields, save, opener) {
    const kept = [...row.childNodes];
    const problems = new Map();
    const inputs = new Map();
    const form = element("form", { className: "manage-edit", attributes: { "aria-label": title } });
    const other = element("p", { className: "form-error", attributes: { role: "alert" } });
    for (const f of fields) {
      const id = `manage-edit-${f.field}`;
      const input = element("input", {
        attributes: { id, type: f.type ?? "text", "aria-describedby": `${id}-error`, autocomplete: "off" },
      });
      if (f.type === "number") input.step = "1";
      input.value = f.value;
      const problem = element("span", { className: "form-error", attributes: { id: `${id}-error`, role: "alert" } });
      inputs.set(f.field, input);
      problems.set(f.field, problem);
      form.append(element("span", { className: "manage-edit-field" },
        element("label", { text: f.label, attributes: { for: id } }), input, problem));
    }
    const saveButton = element("button", { className: "button button-small", text: "Save", attributes: { type: "submit" } });
    const cancel = smallButton("Cancel", `Cancel: ${title}`, () => restoreRow(row, kept, opener));
    closeOnEscape(form, () => restoreRow(row, kept, opener));
    form.append(saveButton, cancel, other);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      for (const problem of problems.values()) problem.textContent = "";
      other.textContent = "";
      const values = Object.fromEntries([...inputs].map(([field, input]) => [field, input.value]));
      try {
        await whileBusy(saveButton, "", () => save(values));
      } catch (failed) {
        const problem = fieldProblem(failed);
        if (problem === null) {
          page.failed(failed);
        } else {
          (problems.get(problem.field) ?? other).textContent = problem.message;
          inputs.get(problem.field)?.focus();
        }
        return;
      }
      await page.managed();
    });
    row.replaceChildren(form);
    inputs.values().next().value?.focus();
  }

  // Asks in the row before `run`, with `explanation` of what it does when
  // there is one; Keep (or Escape) puts the row back untouched, the focus
  // on `opener`.
  function confirmInRow(row, question, yes, run, opener, explanation = "") {
    const kept = [...row.childNodes];
    const keep = smallButton("Keep", `Keep: ${question}`, () => restoreRow(row, kept, opener));
    const asking = element("span", { className: "manage-question" },
      element("span", { className: "manage-name", text: question }),
      explanation ? element("span", { className: "manage-explanation", text: explanation }) : null);
    row.replaceChildren(asking, smallButton(yes, `${yes}: ${question}`, run), keep);
    closeOnEscape(row, () => {
      if (row.contains(keep)) restoreRow(row, kept, opener);
    });
    keep.focus();
  }

  function renderPeople(people) {
    byId("manage-people").replaceChildren(
      ...people.map((person) => {
        const who = `${person.name}${person.active === 0 ? " (deactivated)" : ""}`;
        const row = element("li", { className: "manage-row" }, element("span", { className: "manage-name", text: who }),
          element("span", { className: "tag", text: person.role }));
        const errorId = "manage-people-error";
        const toRole = person.role === "admin" ? "Make member" : "Make admin";
        row.append(
          smallButton("Rename", `Rename ${person.name}`, (opener) => editInRow(row, `Rename ${person.name}`,
            [{ field: "name", label: "Name", value: person.name }], ({ name }) => api.renamePerson(person.uid, name),
            opener)),
          // A button's spoken name holds its visible words, so that voice control finds it.
          smallButton(toRole, `${toRole}: ${person.name}`, (b) =>
            act(b, errorId, () => api.setRole(person.uid, person.role === "admin" ? "member" : "admin"))),
          // A new link ends the password and every session at once, so it is
          // asked first, saying so.
          smallButton("New link", `New link for ${person.name} to sign in`, (opener) => confirmInRow(row,
            `New sign-in link for ${person.name}?`, "Make link",
            (b) => act(b, errorId, () => api.resetPassword(person.uid, { link: 1 }), (made) => showLink(made)),
            opener, newLinkEffect(person, page.user.uid))),
          smallButton(person.active === 0 ? "Reactivate" : "Deactivate", `${person.active === 0 ? "Reactivate" : "Deactivate"} ${person.name}`,
            (b) => act(b, errorId, () => api.setPersonActive(person.uid, person.active === 0))),
          smallButton("Remove", `Remove ${person.name}`, (opener) => confirmInRow(row, `Remove ${person.name}?`, "Remove",
            (b) => act(b, errorId, () => api.removePerson(person.uid)), opener)),
        );
        return row;
      }),
    );
    byId("bonus-person").replaceChildren(
      ...people.filter((p) => p.active !== 0).map((person) => {
        const option = element("option", { text: person.name });
        option.value = String(person.uid);
        return option;
      }),
    );
  }

  function showLink(made) {
    const box = byId("manage-link");
    box.hidden = made.link === "";
    byId("manage-link-text").value = made.link === "" ? "" : signInLink(location.origin, made.link);
    byId("manage-link-who").textContent = made.name;
  }

  function renderActivities(activities) {
    byId("manage-activities").replaceChildren(
      ...activities.map((task, index) => {
        const errorId = "manage-activities-error";
        const label = `${task.name}${task.retired ? " (retired)" : ""}`;
        const row = element("li", { className: "manage-row" },
          element("span", { className: "manage-name", text: label }),
          pointsBadge(page.format, task.points));
        row.append(...[
          smallButton("Edit", `Edit ${task.name}`, (opener) => editInRow(row, `Edit ${task.name}`,
            [{ field: "name", label: "Name", value: task.name }, { field: "points", label: "Points", value: String(task.points), type: "number" }],
            // Text that is no number goes as text, for the service to refuse
            // beside the field: as null it would read as no change, 0.
            ({ name, points }) => api.editTask(task.tid, name, wholeOrText(points)), opener)),
          index > 0 && smallButton("Up", `Move ${task.name} up`, (b) => act(b, errorId, () => api.moveTask(task.tid, index - 1))),
          index < activities.length - 1 &&
            smallButton("Down", `Move ${task.name} down`, (b) => act(b, errorId, () => api.moveTask(task.tid, index + 1))),
          smallButton(task.retired ? "Restore" : "Retire", `${task.retired ? "Restore" : "Retire"} ${task.name}`,
            (b) => act(b, errorId, () => api.retireTask(task.tid, !task.retired)))].filter(Boolean));
        return row;
      }),
    );
  }

  function renderSuggestions() {
    const shown = suggestions.rows;
    byId("manage-suggestions").replaceChildren(
      ...shown.map((s) => element("li", { className: "manage-row" },
        element("span", { className: "manage-name", text: `${s.name} (${page.userName(s.uid)})` }),
        pointsBadge(page.format, s.points),
        smallButton("Accept", `Accept ${s.name}`, (b) => act(b, "manage-activities-error",
          () => api.answerSuggestion(s.id, true), () => page.messages.show(suggestionAnsweredText(s, true, page.format),
            { kind: "success" }))),
        smallButton("Decline", `Decline ${s.name}`, (b) => act(b, "manage-activities-error",
          () => api.answerSuggestion(s.id, false), () => page.messages.show(suggestionAnsweredText(s, false, page.format),
            { kind: "success" }))))),
    );
    byId("manage-suggestions-empty").hidden = shown.length > 0;
    byId("manage-suggestions-more").hidden = suggestions.next === null;
  }

  // After a change the list comes back as long as it was.
  const suggestionsAgain = () =>
    api.getSuggestionsPage({ limit: Math.min(api.MOST_PAGE_ROWS, Math.max(SUGGESTIONS_PAGE, suggestions.rows.length)) });

  async function moreSuggestions() {
    const asked = suggestions;
    if (asked.next === null) return;
    const button = byId("manage-suggestions-more");
    const loaded = await page.load([() => whileBusy(button, "",
      () => api.getSuggestionsPage({ limit: SUGGESTIONS_PAGE, before: asked.next }))]);
    if (loaded === null || suggestions !== asked) return;
    const [{ rows, next }] = loaded;
    suggestions = { rows: [...asked.rows, ...rows], next };
    renderSuggestions();
  }

  function renderAudit(page_) {
    byId("manage-audit").replaceChildren(
      ...(page_?.entries ?? []).map((entry) => element("li", { className: "audit-line" },
        element("time", { text: page.format.when(entry.time, Date.now()), attributes: { datetime: entry.time } }),
        " ", element("strong", { text: entry.actorName || `User ${entry.actor}` }),
        ` ${entry.action} ${entry.subject} `, element("code", { text: entry.detail }))),
    );
  }

  // The form shows the settings in force, unless the admin is typing in it.
  function renderHousehold(household) {
    const form = byId("household-form");
    if (form.contains(document.activeElement)) return;
    byId("household-zone").value = household.timeZone;
    byId("household-week").value = household.weekStart;
  }

  async function refresh() {
    if (!isAdmin(page.user)) return;
    const loaded = await page.load([api.getPeople, () => api.getActivities(true), suggestionsAgain, api.getAuditLog,
      api.getHousehold]);
    if (loaded === null) return;
    const [people, activities, open, audit, household] = loaded;
    page.people = people;
    suggestions = open;
    renderPeople(people);
    renderActivities(activities);
    renderSuggestions();
    renderAudit(audit);
    renderHousehold(household);
  }

  // The first password's field, only when no link is to be made.
  function showPasswordField() {
    byId("add-person-password-field").hidden = byId("add-person-link").checked;
  }

  function bind() {
  byId("add-person-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const byLink = byId("add-person-link").checked;
    const person = {
      name: byId("add-person-name").value,
      role: byId("add-person-role").value,
      password: byLink ? "" : byId("add-person-password").value,
      link: byLink ? 1 : 0,
    };
    act(byId("add-person-button"), "add-person-error", () => api.addPerson(person), (made) => {
      byId("add-person-form").reset();
      // reset() ticks the link box again without a change event.
      showPasswordField();
      showLink(made);
      page.messages.show(`Added ${made.name}.`, { kind: "success" });
    });
  });
  byId("manage-suggestions-more").addEventListener("click", moreSuggestions);
  byId("add-person-link").addEventListener("change", showPasswordField);
  byId("household-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const household = { timeZone: byId("household-zone").value.trim(), weekStart: byId("household-week").value };
    act(byId("household-button"), "household-error", () => api.updateHousehold(household), (stored) => {
      // The periods of the scores and the limits follow the new calendar.
      page.periods = null;
      const day = byId("household-week").selectedOptions[0]?.textContent ?? stored.weekStart;
      page.messages.show(`Counting in ${stored.timeZone}, weeks from ${day}.`, { kind: "success" });
    });
  });
  byId("bonus-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const uid = Number(byId("bonus-person").value);
    const points = Number(byId("bonus-points").value);
    const reason = byId("bonus-reason").value;
    act(byId("bonus-button"), "bonus-error", () => api.giveBonus(uid, points, reason), (given) => {
      byId("bonus-form").reset();
      const kind = given.points < 0 ? "Penalty" : "Bonus";
      page.messages.show(`${kind} for ${page.userName(given.uid)}: ${page.format.signed(given.points)}.`, { kind: "success" });
    });
  });

  }

  return {
    async render() {
      if (!isAdmin(page.user)) {
        unmount("manage");
        return;
      }
      if (mount("manage")) bind();
      await refresh();
    },
    reset() {
      suggestions = { rows: [], next: null };
      unmount("manage");
    },
  };
}
