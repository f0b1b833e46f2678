// Small helpers for building the page. Text from the service only ever goes
// in as text nodes or attribute values, never as markup.

export const byId = (id) => document.getElementById(id);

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

// A small quiet button of a list row: `text` shown, `label` for a screen
// reader (which hears the row's context too), `run(button)` on a click.
export function smallButton(text, label, run) {
  const button = element("button", {
    className: "button button-small button-quiet",
    text,
    attributes: { type: "button", "aria-label": label },
  });
  button.addEventListener("click", () => run(button));
  return button;
}

// The badge of an entry's points: "+5" in the positive colour, "−3" in the
// negative one, so that a penalty never looks like a reward.
export function pointsBadge(format, points, className = "") {
  const classes = ["points-badge", className, points < 0 ? "points-negative" : ""].filter(Boolean);
  return element("span", { className: classes.join(" "), text: format.signed(points) });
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

// Puts a copy of the template `name`-template into its slot, once; gives
// whether it was put there now. Forms that only some screens need stay out
// of the document until then, so that their labels never stand beside the
// sign-in form's.
export function mount(name) {
  const slot = byId(`${name}-slot`);
  if (slot.childElementCount > 0) return false;
  slot.append(byId(`${name}-template`).content.cloneNode(true));
  return true;
}

export function unmount(name) {
  byId(`${name}-slot`).replaceChildren();
}
