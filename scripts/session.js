// Signing in and out. The session cookie, shared by every tab of the
// browser, is the one record of who is signed in: the page asks the service
// whose it is at load, and keeps nothing of its own.
import * as api from "./api.js";
import { SIGNED_OUT, failure, sessionEnded, signInFailure } from "./messages.js";
import { byId, whileBusy } from "./view.js";

// `page.enter(user)` shows the page of `user`; `page.leave(problem)` forgets
// everything of the last user and shows the sign-in form with `problem`.
export function createSession(page) {
  const nameInput = byId("sign-in-name");
  const passwordInput = byId("sign-in-password");
  const error = byId("sign-in-error");

  function showSignIn(problem) {
    byId("loading").hidden = true;
    byId("app").hidden = true;
    byId("account").hidden = true;
    byId("sign-in").hidden = false;
    error.textContent = problem;
    passwordInput.value = "";
    nameInput.focus();
  }

  function showApp(user) {
    byId("loading").hidden = true;
    byId("sign-in").hidden = true;
    error.textContent = "";
    byId("account-name").textContent = user.name;
    byId("account").hidden = false;
    byId("app").hidden = false;
  }

  async function signIn(event) {
    event.preventDefault();
    const name = nameInput.value;
    const password = passwordInput.value;
    if (name === "" || password === "") {
      error.textContent = "Enter your name and your password.";
      (name === "" ? nameInput : passwordInput).focus();
      return;
    }
    error.textContent = "";
    await whileBusy(byId("sign-in-button"), "Signing in…", async () => {
      let reply;
      try {
        reply = await api.login(name, password);
      } catch (failed) {
        error.textContent = signInFailure(failed);
        passwordInput.select();
        passwordInput.focus();
        return;
      }
      nameInput.value = "";
      passwordInput.value = "";
      const entered = page.enter({ uid: reply.uid, name: reply.name, role: reply.role });
      byId("score-title").focus();
      await entered;
    });
  }

  async function signOut() {
    try {
      await whileBusy(byId("sign-out"), "Signing out…", api.logout);
    } catch (failed) {
      if (!sessionEnded(failed)) {
        page.messages.show(`${failure(failed)} You are still signed in.`, { kind: "error" });
        return;
      }
    }
    page.leave("");
    page.messages.show(SIGNED_OUT);
  }

  // Whoever the cookie names, or the sign-in form.
  async function start() {
    let user;
    try {
      user = await api.getSession();
    } catch (failed) {
      showSignIn(sessionEnded(failed) ? "" : failure(failed));
      return;
    }
    await page.enter(user);
  }

  byId("sign-in-form").addEventListener("submit", signIn);
  byId("sign-out").addEventListener("click", signOut);
  return { start, showSignIn, showApp };
}
