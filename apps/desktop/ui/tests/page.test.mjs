// The settings page in a real browser engine (Debian's Chromium): the page and script as
// the application embeds them, served under their policy by the test bridge, calling
// commands through the application's bridge script and the window's router.
import { test, before, after, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, mkdirSync, writeFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const bridgeProgram = process.env.VANTREL_PAGE_BRIDGE;
const chromiumPath = process.env.VANTREL_CHROMIUM || "/usr/bin/chromium";

let server;
let base;
// The bridge over the core's real dispatcher, with a home and state directory of its own.
let realServer;
let realBase;
let realHome;
let browser;
let page;
let problems;

const NOT_CONNECTED = {
  connected: false, org_id: null, credential_present: false, expired: false, sync: "paused", update: { status: "idle" },
};
const READY = { ...NOT_CONNECTED, connected: true, org_id: "org_1", credential_present: true, sync: "watching" };
const SOURCES = [
  { source: "claude", supported: true, location: "~/.claude/projects", file_count: 3 },
  { source: "codex", supported: true, location: "~/.codex/sessions", file_count: 0 },
  { source: "cursor", supported: false, location: "(Cursor state store)", file_count: 1 },
];

const ok = (value, delay_ms = 0) => ({ ok: true, json: JSON.stringify(value), delay_ms });
const fail = (error, delay_ms = 0) => ({ ok: false, error, delay_ms });

async function answer(answers) {
  const reply = await fetch(`${base}/test/answers`, { method: "POST", body: JSON.stringify(answers) });
  assert.equal(reply.status, 204);
}

async function calls() {
  return (await fetch(`${base}/test/calls`)).json();
}

async function open(answers, options) {
  await answer({ connection_status: ok(NOT_CONNECTED), detect_sources: ok(SOURCES), ...answers });
  await openAt(base, options);
}

// `clock`: the page's timers run on a stopped fake clock that the test moves on.
async function openAt(at, { clock = false } = {}) {
  problems = [];
  page = await browser.newPage({ colorScheme: "light", viewport: { width: 460, height: 620 } });
  page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  // The window's script-message handler, as WebKit offers it to the bridge.
  await page.exposeBinding("__vantrelTestPost", async (source, message) => {
    const reply = await fetch(`${at}/ipc`, {
      method: "POST", body: message, headers: { "X-Page-Url": source.frame.url() },
    });
    return reply.text();
  });
  await page.addInitScript(() => {
    window.webkit = { messageHandlers: { vantrel: {
      postMessage: (message) => window.__vantrelTestPost(JSON.stringify(message)).then(JSON.parse),
    } } };
  });
  await page.addInitScript({ content: await (await fetch(`${at}/bridge.js`)).text() });
  if (clock) {
    // Stopped: no timer fires until the test moves the clock on.
    await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
    await page.clock.pauseAt(new Date("2026-01-01T00:00:01Z"));
  }
  await page.goto(`${at}/index.html`);
}

const text = (selector) => page.locator(selector).textContent();
const disabled = (selector) => page.locator(selector).isDisabled();
const emit = (payload) => page.evaluate((p) => window.__VANTREL__._emit("desktop-update-status", p), payload);
const refreshSoon = () => page.waitForTimeout(4300);

async function startBridge(args, env) {
  const child = spawn(bridgeProgram, args, { stdio: ["ignore", "pipe", "inherit"], env });
  const [line] = await once(createInterface({ input: child.stdout }), "line");
  return [child, `http://127.0.0.1:${line.trim()}`];
}

before(async () => {
  assert.ok(bridgeProgram, "VANTREL_PAGE_BRIDGE names the test bridge");
  [server, base] = await startBridge([], process.env);
  realHome = mkdtempSync(join(tmpdir(), "vantrel-page-"));
  for (const name of ["a.jsonl", "b.jsonl"]) {
    mkdirSync(join(realHome, ".claude/projects/-src-app"), { recursive: true });
    writeFileSync(join(realHome, ".claude/projects/-src-app", name), "{}\n");
  }
  mkdirSync(join(realHome, "state"));
  [realServer, realBase] = await startBridge(["real"], {
    ...process.env, HOME: realHome, VANTREL_STATE_DIR: join(realHome, "state"), XDG_CONFIG_HOME: join(realHome, "config"),
    XDG_DATA_HOME: join(realHome, "data"), VANTREL_COLLECTOR_SECRET: "secret-1",
  });
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--no-first-run", "--disable-default-apps", "--metrics-recording-only"],
  });
});

after(async () => {
  await browser?.close();
  server?.kill();
  realServer?.kill();
  if (realHome) rmSync(realHome, { recursive: true, force: true });
});

beforeEach(() => { problems = []; });
afterEach(async () => {
  await page?.close();
  page = undefined;
});

test("no saved connection: grey dot, connect only, sources drawn as rows (real dispatcher)", async () => {
  await openAt(realBase);
  await page.locator("#status", { hasText: "Not connected" }).waitFor();
  assert.equal(await page.locator("#dot").getAttribute("class"), "dot");
  assert.equal(await text("#connect"), "Connect…");
  assert.equal(await disabled("#connect"), false);
  assert.equal(await disabled("#start"), true);
  assert.equal(await disabled("#sync-now"), true);
  assert.equal(await disabled("#disconnect"), true);
  assert.equal(await disabled("#update"), false);
  await page.locator("#sources .row").nth(2).waitFor();
  const rows = await page.locator("#sources .row").evaluateAll((rows) => rows.map((r) => r.innerHTML));
  assert.deepEqual(rows, [
    '<span class="src-name">claude</span><span><span class="src-meta">2 files · ~/.claude/projects</span> <span class="tag ready">ready</span></span>',
    '<span class="src-name">codex</span><span><span class="src-meta">0 files · ~/.codex/sessions</span> <span class="tag ready">ready</span></span>',
    '<span class="src-name">cursor</span><span><span class="src-meta">0 files · (Cursor state store)</span> <span class="tag ready">ready</span></span>',
  ]);
  assert.equal(await text("#msg"), "");
  assert.deepEqual(problems, [], "the page loads under its policy without an error");
  // Overlapping refreshes never duplicate rows.
  await refreshSoon();
  assert.equal(await page.locator("#sources .row").count(), 3);
});

test("a saved connection, then disconnect removes it (real dispatcher)", async () => {
  const record = join(realHome, "state", "connection.json");
  writeFileSync(record, JSON.stringify({
    org_id: "org_1", collector_id: "c1", convex_url: "https://site.example.test", ingest_url: "http://127.0.0.1:9",
    expires_at: 4102444800000,
  }));
  await openAt(realBase);
  await page.locator("#status", { hasText: "Connected — org_1 — paused" }).waitFor();
  assert.equal(await page.locator("#dot").getAttribute("class"), "dot connected");
  assert.equal(await disabled("#start"), false);
  await page.click("#disconnect");
  await page.locator("#msg", { hasText: "Disconnected" }).waitFor();
  assert.equal(await text("#msg"), "Disconnected. Local credential removed.");
  await page.locator("#status", { hasText: "Not connected" }).waitFor();
  assert.equal(existsSync(record), false);
});

test("the scripted bridge draws an unsupported source", async () => {
  await open({});
  await page.locator("#sources .row").nth(2).waitFor();
  assert.equal(await page.locator("#sources .row").nth(2).innerHTML(),
    '<span class="src-name">cursor</span><span><span class="tag unsupported">unsupported</span></span>');
});

test("status line for each connection state", async () => {
  const cases = [
    [{ ...READY, credential_present: false }, "Connected (org_1) — sign in again", true],
    [{ ...READY, expired: true }, "Connected (org_1) — sign in again", true],
    [{ ...READY, sync: "error" }, "Connected — org_1 — error", false],
    [READY, "Connected — org_1 — watching", false],
  ];
  for (const [status, line, startDisabled] of cases) {
    await open({ connection_status: ok(status) });
    await page.locator("#status", { hasText: line }).waitFor();
    assert.equal(await text("#status"), line);
    assert.equal(await page.locator("#dot").getAttribute("class"), "dot connected");
    assert.equal(await text("#connect"), "Reconnect…");
    assert.equal(await disabled("#start"), startDisabled);
    assert.equal(await disabled("#sync-now"), startDisabled);
    assert.equal(await disabled("#disconnect"), false);
    await page.close();
  }
  page = undefined;
});

test("assistive technology reads the status as a live status and each source as a list item", async () => {
  await open({});
  await page.locator("#status", { hasText: "Not connected" }).waitFor();
  await page.locator("#sources .row").nth(2).waitFor();
  const [statusCard, sourcesCard] = [page.locator(".card").nth(0), page.locator(".card").nth(1)];
  assert.equal(await statusCard.ariaSnapshot(), "- status: Not connected");
  assert.equal(await sourcesCard.ariaSnapshot(), [
    "- strong: Detected sources",
    "- list:",
    "  - listitem: claude 3 files · ~/.claude/projects ready",
    "  - listitem: codex 0 files · ~/.codex/sessions ready",
    "  - listitem: cursor unsupported",
  ].join("\n"));
  // Polite, atomic live regions, the status and then the message line: a screen reader
  // announces each new text whole.
  const { nodes } = await (await page.context().newCDPSession(page)).send("Accessibility.getFullAXTree");
  const live = nodes.filter((n) => !n.ignored && n.role?.value === "status").map((n) => Object.fromEntries(
    n.properties.filter((p) => p.name === "live" || p.name === "atomic").map((p) => [p.name, p.value.value])));
  assert.deepEqual(live, [{ live: "polite", atomic: true }, { live: "polite", atomic: true }]);

  await answer({ connection_status: ok(READY) });
  await page.getByRole("status").filter({ hasText: "Connected — org_1 — watching" }).waitFor();
  assert.equal(await statusCard.ariaSnapshot(), "- status: Connected — org_1 — watching");
});

test("live regions get a new child for new text only, and for every message of a pressed button", async () => {
  await open({ detect_sources: fail("could not resolve home directory"), run_sync: ok(null) }, { clock: true });
  await page.locator("#msg", { hasText: "could not resolve home directory" }).waitFor();
  // Counts the elements added to each live region: what WebKitGTK tells a screen reader of.
  await page.evaluate(() => {
    window.__added = { status: 0, msg: 0 };
    for (const id of ["status", "msg"]) {
      new MutationObserver((records) => {
        for (const r of records) window.__added[id] += [...r.addedNodes].filter((n) => n.nodeType === 1).length;
      }).observe(document.getElementById(id), { childList: true });
    }
  });
  const added = () => page.evaluate(() => ({ ...window.__added }));
  const refreshes = async (n) => {
    for (let i = 0; i < n; ++i) await page.clock.runFor(4000);
    await page.waitForTimeout(300);
  };
  await refreshes(2);
  assert.deepEqual(await added(), { status: 0, msg: 0 }, "the same status and the same failure again");

  await answer({ connection_status: ok(READY), detect_sources: ok(SOURCES) });
  await refreshes(1);
  await page.locator("#status", { hasText: "watching" }).waitFor();
  await refreshes(1);
  assert.deepEqual(await added(), { status: 1, msg: 0 });

  await page.click("#sync-now");
  await page.click("#sync-now");
  assert.equal(await text("#msg"), "Running a sync…");
  assert.deepEqual(await added(), { status: 1, msg: 2 }, "a pressed button is answered each time");
});

test("a refresh every 4,000 ms, each asking both commands, none waiting for the one before", async () => {
  const count = async () => {
    const seen = await calls();
    return [seen.filter((c) => c === "connection_status").length, seen.filter((c) => c === "detect_sources").length];
  };
  // The bridge's record holds every page's calls: count on from here.
  const waitForCalls = async (from, more) => {
    const deadline = Date.now() + 5000;
    let now = await count();
    while ((now[0] < from[0] + more || now[1] < from[1] + more) && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      now = await count();
    }
    assert.deepEqual(now, [from[0] + more, from[1] + more]);
  };
  const before = await count();
  await open({}, { clock: true });
  await page.locator("#status", { hasText: "Not connected" }).waitFor();
  await waitForCalls(before, 1);

  const first = await count();
  await page.clock.runFor(3999);
  await page.waitForTimeout(300);
  assert.deepEqual(await count(), first, "nothing before 4,000 ms");
  await page.clock.runFor(1);
  await waitForCalls(first, 1);
  await page.clock.runFor(4000);
  await waitForCalls(first, 2);

  // A slow answer does not hold the timer back: the next refresh asks while it is out.
  // Slow in real time, and by far more than a loaded machine takes for the two refreshes.
  await answer({ connection_status: ok(READY, 8000) });
  const slow = await count();
  await page.clock.runFor(4000);
  await page.clock.runFor(4000);
  await waitForCalls(slow, 2);
  assert.equal(await text("#status"), "Not connected", "both asked before the first slow answer");
  await page.locator("#status", { hasText: "Connected — org_1 — watching" }).waitFor();
  assert.deepEqual(problems, []);
});

test("outside text is shown as text, never as markup", async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  await open({
    connection_status: ok({ ...READY, org_id: evil, sync: evil }),
    detect_sources: ok([{ source: evil, supported: true, location: evil, file_count: evil }]),
    start_login: fail(evil),
  });
  await page.locator("#status", { hasText: "Connected — " }).waitFor();
  assert.equal(await text("#status"), `Connected — ${evil} — ${evil}`);
  assert.equal(await text("#sources .src-name"), evil);
  await page.click("#connect");
  await page.locator("#msg", { hasText: "Login failed: " }).waitFor();
  assert.equal(await text("#msg"), `Login failed: ${evil}`);
  assert.equal(await page.locator("img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test("connect: the browser message, then the organisation or the failure", async () => {
  await open({ start_login: fail("a sign-in is already in progress", 300) });
  await page.locator("#status", { hasText: "Not connected" }).waitFor();
  const politeness = () => page.locator("#msg").getAttribute("aria-live");
  await page.click("#connect");
  assert.equal(await text("#msg"), "Opening your browser to sign in…");
  assert.equal(await disabled("#connect"), true);
  // The message line holds the focus for the button: the focus says its text, as its name, and
  // its live region is quiet.
  const line = () => page.evaluate(() => {
    const msg = document.getElementById("msg");
    return { focused: document.activeElement === msg, live: msg.getAttribute("aria-live"), name: msg.getAttribute("aria-label") };
  });
  assert.deepEqual(await line(), { focused: true, live: "off", name: "Opening your browser to sign in…" });
  await page.locator("#msg", { hasText: "Login failed" }).waitFor();
  assert.equal(await text("#msg"), "Login failed: a sign-in is already in progress");
  assert.equal(await disabled("#connect"), false);
  // The outcome keeps the focus; Tab goes on from the line, the last stop, to the first button.
  assert.deepEqual(await line(), { focused: true, live: "off", name: "Login failed: a sign-in is already in progress" });
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "connect");
  assert.equal(await politeness(), "assertive", "elsewhere, a failure interrupts");

  await answer({ start_login: ok("org_1"), connection_status: ok(READY) });
  await page.click("#connect");
  await page.locator("#msg", { hasText: "Connected to" }).waitFor();
  assert.equal(await text("#msg"), "Connected to org_1.");
  await page.locator("#status", { hasText: "Connected — org_1 — watching" }).waitFor();
});

test("start, sync now and disconnect: their messages and errors", async () => {
  await open({
    connection_status: ok(READY),
    start_syncing: ok(null, 200),
    run_sync: fail("no credential - sign in again", 200),
    disconnect: ok(null),
  });
  await page.locator("#status", { hasText: "watching" }).waitFor();
  await page.click("#start");
  assert.equal(await text("#msg"), "Syncing… you can close this window; it keeps running in the menu bar.");
  await page.waitForTimeout(400);
  assert.equal(await text("#msg"), "Syncing… you can close this window; it keeps running in the menu bar.");

  await page.click("#sync-now");
  assert.equal(await text("#msg"), "Running a sync…");
  await page.locator("#msg", { hasText: "no credential" }).waitFor();
  assert.equal(await text("#msg"), "no credential - sign in again");

  await answer({ connection_status: ok(NOT_CONNECTED) });
  await page.click("#disconnect");
  await page.locator("#msg", { hasText: "Disconnected" }).waitFor();
  assert.equal(await text("#msg"), "Disconnected. Local credential removed.");
  await page.locator("#status", { hasText: "Not connected" }).waitFor();
  assert.equal(await disabled("#disconnect"), true);
  const seen = await calls();
  for (const name of ["start_syncing", "run_sync", "disconnect"]) assert.ok(seen.includes(name), name);
});

test("update: its own call, and the status events", async () => {
  await open({ update_to_latest: fail("An update is already running.", 300) });
  await page.locator("#status", { hasText: "Not connected" }).waitFor();
  await page.click("#update");
  assert.equal(await text("#update"), "Checking for updates…");
  assert.equal(await disabled("#update"), true);
  assert.equal(await text("#msg"), "Checking for the latest version…");
  await page.locator("#msg", { hasText: "Update failed" }).waitFor();
  assert.equal(await text("#msg"), "Update failed: An update is already running.");
  assert.equal(await text("#update"), "Update to latest");
  assert.equal(await disabled("#update"), false);

  await answer({ update_to_latest: ok({ currentVersion: "0.1.25" }) });
  await page.click("#update");
  await page.locator("#msg", { hasText: "is up to date" }).waitFor();
  assert.equal(await text("#msg"), "Vantrel Desktop 0.1.25 is up to date.");

  await emit({ status: "installing", version: "0.2.0" });
  assert.equal(await text("#update"), "Installing 0.2.0…");
  assert.equal(await disabled("#update"), true);
  await emit({ status: "checking" });
  assert.equal(await text("#update"), "Checking for updates…");
  await emit({ status: "failed" });
  assert.equal(await text("#update"), "Update to latest");
  assert.equal(await disabled("#update"), false);

  // The refresh carries the status too.
  await answer({ connection_status: ok({ ...NOT_CONNECTED, update: { status: "installing", version: "0.3.0" } }) });
  await page.locator("#update", { hasText: "Installing 0.3.0…" }).waitFor({ timeout: 6000 });
});

test("a failing refresh shows the first error and keeps the other half", async () => {
  await open({ detect_sources: fail("could not resolve home directory") });
  await page.locator("#msg", { hasText: "could not resolve home directory" }).waitFor();
  assert.equal(await text("#status"), "Not connected");
  assert.equal(await page.locator("#sources .row").count(), 0);
});

test("the window's capability holds for the page's other calls (real dispatcher)", async () => {
  await openAt(realBase);
  await page.locator("#status", { hasText: "Not connected" }).waitFor();
  const outcome = (cmd) => page.evaluate((c) => window.__VANTREL__.invoke(c).then((v) => ({ v }), (e) => ({ e })), cmd);
  assert.deepEqual(await outcome("plugin:opener|open_path"), { e: "plugin:opener|open_path not allowed by the window's capability" });
  assert.deepEqual(await outcome("plugin:autostart|enable"), { e: "plugin:autostart|enable not allowed by the window's capability" });
  assert.deepEqual(await outcome("nope"), { e: "command nope not found" });
});

test("a long organisation name and a two-line failure fit the window without scrolling", async () => {
  const org = "northwind-traders-international-platform-engineering-europe-west-2026-q4";
  const rejected = "login rejected: the organisation's administrators have not approved new collectors for this workspace";
  for (const [status, line] of [
    [{ ...READY, org_id: org }, `Connected — ${org} — watching`],
    [{ ...READY, org_id: org, expired: true }, `Connected (${org}) — sign in again`],
  ]) {
    await open({ connection_status: ok(status), start_login: fail(rejected) });
    await page.locator("#status", { hasText: "Connected" }).waitFor();
    await page.locator("#sources .row").nth(2).waitFor();
    await page.click("#connect");
    await page.locator("#msg", { hasText: "Login failed" }).waitFor();
    const messageHeight = (await page.locator("#msg").boundingBox()).height;
    assert.ok(messageHeight >= 38, `the message takes two lines (${messageHeight} px)`);
    const fit = await page.evaluate(() => {
      const root = document.documentElement;
      const status = document.getElementById("status");
      const shown = status.firstElementChild || status;
      return {
        scrolls: root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth,
        // The name gives way; the rest of the line stays in view.
        lineCut: shown.scrollWidth > shown.clientWidth,
        tooltip: shown.title,
      };
    });
    assert.deepEqual(fit, { scrolls: false, lineCut: false, tooltip: line });
    assert.equal(await text("#status"), line);
    assert.ok((await page.locator(".card").nth(0).ariaSnapshot()).includes(org), "a screen reader gets the whole name");
    await page.close();
  }
  page = undefined;
});

test("the organisation's name is drawn whole while the line has room for it, and cut only when it has not", async () => {
  const long = "northwind-traders-international-platform-engineering-europe-west-2026-q4";
  const cases = [
    // [connection, the name, cut]
    [READY, "acme-eng", false],
    [READY, "try-org", false],
    [{ ...READY, expired: true }, "try-org", false],
    // Takes half the line, and fits it.
    [READY, "northwind-traders-eng", false],
    [READY, long, true],
    [{ ...READY, expired: true }, long, true],
  ];
  for (const [status, org, cut] of cases) {
    await open({ connection_status: ok({ ...status, org_id: org }) });
    await page.locator("#status .org", { hasText: org }).waitFor();
    const drawn = await page.evaluate(() => {
      const name = document.querySelector("#status .org");
      const line = name.parentElement.getBoundingClientRect();
      return {
        cut: name.scrollWidth > name.clientWidth,
        text: name.textContent,
        // One line (13 px at a line height of 1.5), inside the body's padding.
        oneLine: line.height < 2 * 13,
        inside: line.right <= window.innerWidth - 20,
      };
    });
    assert.deepEqual(drawn, { cut, text: org, oneLine: true, inside: true }, `${org}, ${status.expired ? "expired" : "ready"}`);
    await page.close();
  }
  page = undefined;
});

test("dark appearance uses the dark tokens", async () => {
  await open({});
  await page.emulateMedia({ colorScheme: "dark" });
  const colours = await page.evaluate(() => ({
    body: getComputedStyle(document.body).backgroundColor,
    card: getComputedStyle(document.querySelector(".card")).backgroundColor,
    accent: getComputedStyle(document.getElementById("connect")).backgroundColor,
  }));
  assert.deepEqual(colours, { body: "rgb(21, 23, 28)", card: "rgb(29, 32, 39)", accent: "rgb(79, 70, 229)" });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("msg")).minHeight), "18px");
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("start")).opacity), "0.5");
});
