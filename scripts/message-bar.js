// The message at the foot of the screen: what was just done (with an Undo
// when there is one) and what went wrong.
import { byId } from "./view.js";

const SHOWN_MS = 6000;
const SHOWN_WITH_ACTION_MS = 15000;

export function createMessageBar() {
  const box = byId("message");
  const words = byId("message-text");
  const button = byId("message-action");
  let timer = 0;

  function hide() {
    clearTimeout(timer);
    box.hidden = true;
    button.hidden = true;
    button.onclick = null;
  }

  // Shows `text`. `action` ({ label, run }) adds a button; errors stay until
  // dismissed, other messages go after a while.
  function show(text, { kind = "info", action = null } = {}) {
    clearTimeout(timer);
    box.dataset.kind = kind;
    words.textContent = text;
    button.hidden = action === null;
    button.onclick = null;
    if (action !== null) {
      button.textContent = action.label;
      button.onclick = () => {
        hide();
        action.run();
      };
    }
    box.hidden = false;
    if (kind !== "error") timer = setTimeout(hide, action ? SHOWN_WITH_ACTION_MS : SHOWN_MS);
  }

  byId("message-close").addEventListener("click", hide);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !box.hidden) hide();
  });

  return { show, hide };
}
