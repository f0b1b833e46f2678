// What the browser tests share: a real Tally server in a working directory of
// its own, with a database made by tally-admin, and a headless Chromium.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { isDeepStrictEqual } from "node:util";

import { chromium } from "playwright-core";

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const tallyBinary = resolve(repoRoot, process.env.TALLY_BINARY ?? "build/test/src/tally");
const adminBinary = resolve(repoRoot, process.env.TALLY_ADMIN_BINARY ?? "build/test/src/admin/tally-admin");
export const screenshotDir = resolve(repoRoot, process.env.TALLY_SCREENSHOTS ?? "build/test/screenshots");

// The password of the user that the tests add (a member, not an admin).
export const MEMBER = { name: "robin", password: "correct horse battery staple" };

function runAdmin(workdir, args, input = "") {
  const result = spawnSync(adminBinary, args, { cwd: workdir, input, encoding: "utf8" });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`tally-admin ${args.join(" ")} failed (${result.status}): ${result.stderr}`);
  }
  return result.stdout;
}

// A working directory like the repository's: the page, the scripts with the
// chart library, and a database from `tally-admin init --demo` with one more
// user whose password the tests know.
export function makeWorkdir() {
  for (const [what, path] of [["tally", tallyBinary], ["tally-admin", adminBinary]]) {
    if (!existsSync(path)) throw new Error(`${what} is not built at ${path} (set TALLY_BINARY and TALLY_ADMIN_BINARY)`);
  }
  if (!existsSync(join(repoRoot, "scripts", "vendor", "uPlot.esm.js"))) {
    throw new Error("scripts/vendor/ lacks the chart library: run tools/setup.sh");
  }
  const workdir = mkdtempSync(join(tmpdir(), "tally-browser-"));
  cpSync(join(repoRoot, "html"), join(workdir, "html"), { recursive: true });
  cpSync(join(repoRoot, "scripts"), join(workdir, "scripts"), { recursive: true });
  const made = runAdmin(workdir, ["init", "--demo"]);
  const demoPassword = /password: (\S+)/.exec(made)?.[1];
  if (!demoPassword) throw new Error(`no demo password in: ${made}`);
  addUser(workdir, { ...MEMBER, role: "member" });
  return { workdir, demo: { name: "demo", password: demoPassword }, remove: () => rmSync(workdir, { recursive: true, force: true }) };
}

// Adds `user` ({ name, password, role }) to the database of `workdir`.
export function addUser(workdir, user) {
  runAdmin(workdir, ["user", "add", user.name, "--role", user.role], `${user.password}\n`);
}

// The service running in `workdir` on a free loopback port.
export class Server {
  constructor(workdir) {
    this.workdir = workdir;
    this.child = null;
    this.output = "";
    this.port = 0;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // Listens on `port`, or on a free one when it is 0.
  async start(port = 0) {
    this.output = "";
    // TZ: the household's zone while no admin has set one, whose weeks the
    // page's reward limits count in (UTC, from Monday).
    const child = spawn(tallyBinary, [], {
      cwd: this.workdir,
      env: { ...process.env, TALLY_ADDR: `127.0.0.1:${port}`, TALLY_MODE: "debug", TZ: "UTC" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.child = child;
    this.port = await new Promise((resolvePort, reject) => {
      const timer = setTimeout(() => reject(new Error(`tally did not start:\n${this.output}`)), 20000);
      const listen = (chunk) => {
        // Keep the tail only: every request adds a line.
        this.output = (this.output + chunk).slice(-20000);
        const found = /Listening and serving HTTP on \S+:(\d+)/.exec(this.output);
        if (found) {
          clearTimeout(timer);
          resolvePort(Number(found[1]));
        }
      };
      child.stdout.setEncoding("utf8").on("data", listen);
      child.stderr.setEncoding("utf8").on("data", listen);
      child.once("exit", (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`tally exited (${code ?? signal}) before listening:\n${this.output}`));
      });
    });
  }

  // Ends the process; every session it held ends with it.
  async stop() {
    const child = this.child;
    if (child === null || child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((done) => child.once("exit", done));
    child.kill("SIGTERM");
    await exited;
    this.child = null;
  }

  // A new process on the same port, so that a page keeps talking to it.
  async restart() {
    await this.stop();
    await this.start(this.port);
  }

  // A call to the API from the test itself, outside the browser.
  async call(method, path, body, cookie) {
    const headers = {};
    if (cookie) headers.Cookie = cookie;
    const reply = await fetch(this.url + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await reply.text();
    return { status: reply.status, body: text === "" ? null : JSON.parse(text), headers: reply.headers };
  }

  // Signs in outside the browser; gives the cookie to send with later calls.
  async signIn(user) {
    const reply = await fetch(`${this.url}/login`, {
      method: "POST",
      body: JSON.stringify({ name: user.name, password: user.password }),
    });
    if (reply.status !== 200) throw new Error(`login of ${user.name} answered ${reply.status}`);
    const cookie = reply.headers.get("set-cookie").split(";")[0];
    return { cookie, user: await reply.json() };
  }
}

const LAUNCH_ARGS = [
  "--headless",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH ?? "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      if (dir && existsSync(candidate)) return candidate;
    }
  }
  return "/usr/bin/chromium";
}

export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath(), args: LAUNCH_ARGS });
}

// Waits, up to `timeout` ms, until the texts of the elements `locator`
// finds are `expected`, then asserts them: a list that a change redraws can
// be read between the change's message and the redraw, which a slower
// machine widens.
export async function textsBecome(locator, expected, { timeout = 10000 } = {}) {
  const until = Date.now() + timeout;
  let texts = await locator.allTextContents();
  while (!isDeepStrictEqual(texts, expected) && Date.now() < until) {
    await new Promise((done) => setTimeout(done, 50));
    texts = await locator.allTextContents();
  }
  assert.deepEqual(texts, expected);
}

// A household of its own for a group of tests: a working directory, which
// `prepare(workdir)` may fill before the service starts on it, the service
// and a browser, as { env, server, browser }. A start that fails halfway
// undoes what it did before it throws.
export async function startHousehold(prepare = () => {}) {
  const env = makeWorkdir();
  const server = new Server(env.workdir);
  try {
    await prepare(env.workdir);
    await server.start();
    return { env, server, browser: await launchBrowser() };
  } catch (failed) {
    await server.stop();
    env.remove();
    throw failed;
  }
}

// Undoes startHousehold, in reverse; any part may be missing (a before()
// that failed).
export async function stopHousehold({ env, server, browser } = {}) {
  await browser?.close();
  await server?.stop();
  env?.remove();
}

// A fresh browser context (its own cookies and storage) and page. Problems
// that a person would not see but that break the page (script errors, a
// refused Content-Security-Policy, failed console messages, a call the page
// dropped before its reply had been read) are collected in `problems`.
// `initScript` in `options`, if any, runs in the page before its own scripts.
export async function openPage(browser, server, options = {}) {
  const { initScript, ...contextOptions } = options;
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...contextOptions });
  if (initScript) await context.addInitScript(initScript);
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__cspViolations.push(`${event.violatedDirective}: ${event.blockedURI}`);
    });
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => {
    // A call of the page's own that it left unread; a test's refused route
    // fails otherwise, and a reload may cut short the loading of a file.
    if (request.resourceType() === "fetch" && request.failure()?.errorText === "net::ERR_ABORTED") {
      problems.push(`dropped: ${request.method()} ${new URL(request.url()).pathname}`);
    }
  });
  page.on("console", (message) => {
    // A refused call is the browser's note on a status the page handles itself.
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      problems.push(`console: ${message.text()}`);
    }
  });
  await page.goto(server.url + "/");
  // Settled once the session has been asked for and the page drawn from the
  // answer, so that a test's next navigation cuts no call of the first load.
  await page.locator("#sign-in:not([hidden]), #app:not([hidden])").first().waitFor();
  return { context, page, problems };
}

export async function cspViolations(page) {
  return page.evaluate(() => window.__cspViolations);
}

export async function signInThroughThePage(page, user) {
  await page.getByLabel("Name").fill(user.name);
  await page.getByLabel("Password").fill(user.password);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.locator("#app").waitFor({ state: "visible" });
  await page.locator("#my-points").filter({ hasNotText: "…" }).waitFor();
}

export async function screenshot(page, name, options = {}) {
  mkdirSync(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${name}.png`);
  // No hover left over from the last click.
  await page.mouse.move(0, 0);
  await page.screenshot({ path, fullPage: true, ...options });
  return path;
}

const axeSource = readFileSync(join(repoRoot, "node_modules", "axe-core", "axe.min.js"), "utf8");

// What axe-core finds wrong with the page as it is now, one line per rule
// broken, naming the elements. The page's Content-Security-Policy allows
// only its own scripts, so axe comes in through the browser's debugging
// channel, which the policy does not govern, and is read once per page.
export async function accessibilityViolations(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  const { violations } = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return violations.map((v) => `${v.id} (${v.impact}): ${v.help}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}
