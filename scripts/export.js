// The "Export" card: the downloads of GET /export, for admins only (the
// service refuses them to anyone else; the card only spares members links
// that would not work).
import { byId } from "./view.js";

export function createExport(page) {
  const card = byId("export");

  function render() {
    card.hidden = page.user?.role !== "admin";
  }

  function reset() {
    card.hidden = true;
  }

  return { render, reset };
}
