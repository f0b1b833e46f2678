// Everyone's own account: a new password (the current one asked), the
// browsers signed in, and signing out everywhere.
import * as api from "./api.js";
import { fieldProblem, linkOwnerWords, linkToken, sessionTimesText } from "./manage-rules.js";
import { byId, element, mount, unmount, whileBusy } from "./view.js";

export function createAccount(page) {
  async function renderSessions() {
    const loaded = await page.load([api.getMySessions]);
    if (loaded === null) return;
    const [sessions] = loaded;
    byId("my-sessions").replaceChildren(
      ...sessions.map((s) => {
        const row = element("li", { className: "manage-row" },
          element("span", { className: "manage-name", text: `${s.device}${s.current ? " (this browser)" : ""}` }),
          element("span", { className: "muted", text: sessionTimesText(s, page.format, Date.now()) }));
        if (!s.current) {
          const end = element("button", { className: "button button-small button-quiet", text: "Sign out",
            attributes: { type: "button", "aria-label": `Sign out ${s.device}` } });
          end.addEventListener("click", async () => {
            try { await whileBusy(end, "", () => api.endSession(s.id)); } catch (failed) { page.failed(failed); }
            await renderSessions();
          });
          row.append(end);
        }
        return row;
      }),
    );
  }

  function bind() {
  byId("password-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    byId("password-error").textContent = "";
    try {
      await whileBusy(byId("password-button"), "Saving…", () =>
        api.changePassword(byId("password-current").value, byId("password-new").value));
    } catch (failed) {
      const problem = fieldProblem(failed);
      if (problem === null) page.failed(failed);
      else byId("password-error").textContent = problem.message;
      return;
    }
    byId("password-form").reset();
    page.messages.show("Your password is changed; your other browsers are signed out.", { kind: "success" });
    await renderSessions();
  });

  byId("sign-out-everywhere").addEventListener("click", async () => {
    try {
      await whileBusy(byId("sign-out-everywhere"), "Signing out…", api.endAllSessions);
    } catch (failed) {
      page.failed(failed);
      return;
    }
    page.leave("You have signed out everywhere.");
  });
  }

  // A sign-in link opens the page with its token: the person chooses a password.
  function offerLink() {
    const token = linkToken(location.hash);
    if (token === null) return false;
    byId("loading").hidden = true;
    mount("choose-password");
    showLinkOwner(token);
    byId("choose-password-form").addEventListener("submit", async (event) => {
      event.preventDefault();
      byId("choose-password-error").textContent = "";
      let user;
      try {
        user = await whileBusy(byId("choose-password-button"), "Saving…", () =>
          api.redeemSignInLink(token, byId("choose-password-new").value));
      } catch (failed) {
        byId("choose-password-error").textContent = fieldProblem(failed)?.message ?? "This link cannot be used.";
        return;
      }
      history.replaceState(null, "", location.pathname);
      unmount("choose-password");
      await page.enter({ uid: user.uid, name: user.name, role: user.role });
    });
    return true;
  }

  // Says whose account the link is for and the name to sign in with; a link
  // that cannot be used says so at once, before a password is typed.
  async function showLinkOwner(token) {
    let owner;
    try {
      owner = await api.readSignInLink(token);
    } catch (failed) {
      const problem = fieldProblem(failed);
      // An older service has no such route: the form works without the name.
      if (problem === null && failed?.status === 404) return;
      byId("choose-password-error").textContent = problem?.message ?? "This link cannot be used.";
      return;
    }
    const who = byId("choose-password-who");
    who.replaceChildren(...linkOwnerWords(owner.name).map((part) =>
      (part.name ? element("strong", { text: part.text }) : part.text)));
    who.hidden = false;
  }

  return {
    async render() {
      if (mount("account")) bind();
      await renderSessions();
    },
    offerLink,
    reset() {
      unmount("account");
    },
  };
}
