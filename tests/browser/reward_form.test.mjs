// The admin's form for a new reward: every field whole and in the form, the
// "Per" choice not cut off, at desktop and phone sizes, light and dark.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { openPage, screenshotDir, signInThroughThePage, startHousehold, stopHousehold } from "./harness.mjs";

const SIZES = [
  { label: "desktop-light", viewport: { width: 1280, height: 900 }, colorScheme: "light" },
  { label: "desktop-dark", viewport: { width: 1280, height: 900 }, colorScheme: "dark" },
  { label: "phone-light", viewport: { width: 360, height: 740 }, colorScheme: "light", isMobile: true, hasTouch: true },
  { label: "phone-dark", viewport: { width: 360, height: 740 }, colorScheme: "dark", isMobile: true, hasTouch: true },
];

// For each control of the form: how wide it is, how wide its content needs
// it (a select as wide as its longest choice, measured on a copy left to
// its own width), and whether it lies inside the form.
function measureControls(form) {
  const box = form.getBoundingClientRect();
  return [...form.querySelectorAll("input:not([type=checkbox]), select")].map((control) => {
    const rect = control.getBoundingClientRect();
    let needed = 0;
    if (control.tagName === "SELECT") {
      const copy = control.cloneNode(true);
      copy.style.cssText = "position: absolute; width: auto; max-width: none; min-width: 0; visibility: hidden";
      form.append(copy);
      needed = copy.getBoundingClientRect().width;
      copy.remove();
    }
    const inside = rect.left >= box.left - 0.5 && rect.right <= box.right + 0.5;
    return { id: control.id, width: rect.width, needed, inside };
  });
}

describe("the reward form", () => {
  let env;
  let server;
  let browser;

  before(async () => {
    ({ env, server, browser } = await startHousehold());
  });

  after(async () => {
    await stopHousehold({ env, server, browser });
  });

  for (const size of SIZES) {
    test(`at ${size.label}, no field is cut off or out of the form`, async () => {
      const { context, page, problems } = await openPage(browser, server, {
        viewport: size.viewport, colorScheme: size.colorScheme, isMobile: size.isMobile, hasTouch: size.hasTouch,
      });
      await signInThroughThePage(page, env.demo);
      const form = page.locator("#reward-form");
      await form.waitFor();
      const controls = await form.evaluate(measureControls);
      assert.ok(controls.some((c) => c.id === "reward-period"), JSON.stringify(controls));
      for (const c of controls) {
        assert.ok(c.inside, `${c.id} reaches out of the form`);
        assert.ok(c.width >= c.needed - 0.5, `${c.id} is ${c.width}px wide, its longest choice needs ${c.needed}px`);
      }
      // Each row's boxes stand on one line, whatever their labels' length.
      const bottoms = await form.locator("#reward-cost, #reward-stock, #reward-limit").evaluateAll((inputs) =>
        inputs.map((input) => Math.round(input.getBoundingClientRect().bottom)));
      if (!size.isMobile) assert.equal(new Set(bottoms).size, 1, `bottoms ${bottoms}`);
      await form.screenshot({ path: join(screenshotDir, `reward-form-${size.label}.png`) });
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});
