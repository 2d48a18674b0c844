// End-to-end journeys against the real program under Xvfb, driven through WebKitWebDriver.
import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { findBinary, privateEnv, startDriver } from "./webdriver.mjs";
import { cpuSeconds, laneQueue, runLanes } from "./lanes.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");

// Without OSTREL_E2E_LANE this is the whole run: it starts the lanes (lanes.mjs), each this file
// once more on a display and a session bus of its own, and sums their counts.
if (!process.env.OSTREL_E2E_LANE) {
  process.exit(await runLanes({ here, root, runner: fileURLToPath(import.meta.url) }));
}

// A lane. OSTREL_E2E_MODE=real-input: the journeys of journeys/real-input/ under a window manager
// with real X input (real-input.mjs). OSTREL_E2E_CORE=1: the core journeys below, first and last.
const realInput = process.env.OSTREL_E2E_MODE === "real-input";
const core = process.env.OSTREL_E2E_CORE === "1";
const queue = laneQueue();
// A lane that finds its queue empty ends without starting the program.
const firstFile = queue.take();
if (!core && firstFile === null) {
  console.log("0 passed, 0 failed");
  process.exit(0);
}

const binary = findBinary(root);
const work = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
const env = privateEnv(work, {
  // Scripted answers of the native dialogs (the program runs with --automation): see README.
  OSTREL_AUTOMATION_DIALOGS: join(work, "dialogs.json"),
});

// A loopback server that counts requests: a blocked fetch must never reach it.
let foreignHits = 0;
const foreign = createServer((_req, res) => {
  foreignHits++;
  res.writeHead(200, { "Access-Control-Allow-Origin": "*" });
  res.end("reached");
});
await new Promise((r) => foreign.listen(0, "127.0.0.1", r));
const foreignUrl = `http://127.0.0.1:${foreign.address().port}/`;

const { driver, wd, exec, execAsync, newSession: startSession } = await startDriver(env, { ports: [4444, 1000], stdout: "inherit" });
const newSession = () => startSession(binary, 200);

// Waits until the page is loaded, its bridge is there and the application has drawn its frame.
async function waitForPage(id) {
  for (let i = 0; i < 200; i++) {
    const ready = await exec(id, "return document.readyState === 'complete' && !!window.ostrelBridge && !!document.querySelector('nav[aria-label=\"Sidebar\"]');").catch(() => false);
    if (ready) return;
    await sleep(100);
  }
  throw new Error("the page did not come back");
}

// Every journey starts from a known page. After a journey that passed, that is the page it
// left, as the next journey of its file expects; after a failed one the page is loaded afresh
// (the application comes back at the last place it saved), so a dialog, menu or search results
// left on screen by the failure never reach the next journey. A program that stopped answering
// (or a session a failed journey ended) is replaced by a new session.
let previousFailed = false;
let session;
async function toKnownPage() {
  // The real-input journeys keep their own session and bring the page back themselves.
  if (realInput) return;
  const alive = session !== undefined &&
    (await exec(session, "return document.readyState === 'complete' && !!window.ostrelBridge;").catch(() => false));
  if (!alive) {
    if (session !== undefined) await wd("DELETE", `/session/${session}`).catch(() => {});
    session = undefined;
    session = await newSession();
    await waitForPage(session);
  } else if (previousFailed) {
    await exec(session, "location.reload(); return true;");
    await sleep(300);
    await waitForPage(session);
  }
}

let failures = 0;
let passes = 0;
async function journey(name, fn) {
  const started = Date.now();
  const took = () => `(${((Date.now() - started) / 1000).toFixed(1)} s)`;
  try {
    try {
      await toKnownPage();
    } catch (e) {
      throw new Error(`the window could not be brought to a known page: ${e && e.message ? e.message : e}`);
    }
    await fn();
    passes++;
    previousFailed = false;
    console.log(`ok   ${name} ${took()}`);
  } catch (e) {
    failures++;
    previousFailed = true;
    console.log(`FAIL ${name} ${took()}: ${e && e.stack ? e.stack : e}`);
  }
}
function expect(cond, what) {
  if (!cond) throw new Error(what);
}

// The lane's end: the driver stopped (the program and its web process were its children), the
// work folder removed, the lane's CPU and its counts printed.
async function endLane(p, f) {
  const gone = driver.exitCode !== null || driver.signalCode !== null ? null : new Promise((r) => driver.once("exit", r));
  driver.kill();
  await gone;
  foreign.close();
  // The program may still be writing its caches while it exits: retry, and never fail on clean-up.
  try {
    rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    console.log(`note: could not remove ${work}: ${e.message}`);
  }
  console.log(`     lane: ${cpuSeconds().toFixed(0)} CPU-s`);
  console.log(`${p} passed, ${f} failed`);
  process.exit(f === 0 ? 0 : 1);
}

// Runs the journey files the lane takes from its queue, in its order.
async function runFiles(dir, run) {
  for (let f = firstFile; f !== null; f = queue.take()) {
    const t0 = Date.now();
    const mod = await import(pathToFileURL(join(dir, f)).href);
    await run(mod);
    console.log(`---- ${f}: ${((Date.now() - t0) / 1000).toFixed(0)} s`);
  }
}

if (realInput) {
  const { runRealInput } = await import("./real-input.mjs");
  const r = await runRealInput({ wd, exec, execAsync, journey, expect, sleep, newSession, env, work, binary, root, here,
    driverPid: driver.pid,
    runFiles: (run) => runFiles(join(here, "journeys", "real-input"), run) });
  await endLane(passes + r.passes, failures + r.failures);
}

// The core journeys: the page, the bridge and the policy first; the window, a second start and
// the restart last, after the journey files of the main lane.
async function coreFirst() {
  await journey("the page loads from the program's own scheme without a policy violation", async () => {
    const r = await exec(session, "return { url: location.href, title: document.title, v: window.ostrelBridge.cspViolations.slice() };");
    expect(r.url === "ostrel://localhost/index.html", `url ${r.url}`);
    expect(r.title === "Ostrel", `title ${r.title}`);
    expect(r.v.length === 0, `violations ${JSON.stringify(r.v)}`);
  });

  await journey("the page policy carries the served script's hash", async () => {
    const r = await execAsync(session, `
      const page = await fetch("/index.html");
      const csp = page.headers.get("content-security-policy");
      const src = document.querySelector('script[type="module"]').getAttribute("src");
      const body = await (await fetch(src)).arrayBuffer();
      const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", body));
      const b64 = btoa(String.fromCharCode(...digest));
      return { csp, hash: "'sha256-" + b64 + "'" };`);
    expect(r.ok, `failed: ${JSON.stringify(r.err)}`);
    const scriptSrc = (r.ok.csp || "").split(";").map((s) => s.trim()).find((d) => d.startsWith("script-src"));
    expect(scriptSrc && scriptSrc.split(" ").includes(r.ok.hash), `script-src ${scriptSrc} lacks ${r.ok.hash}`);
  });

  await journey("get_settings answers JSON", async () => {
    const r = await execAsync(session, `return await window.ostrelBridge.invoke("get_settings", {});`);
    expect(r.ok && typeof r.ok === "object" && "theme" in r.ok, `answer ${JSON.stringify(r)}`);
  });

  await journey("an unknown command is refused with a text", async () => {
    const r = await execAsync(session, `return await window.ostrelBridge.invoke("no_such_command", {});`);
    expect(r.err === "Command no_such_command not found", `answer ${JSON.stringify(r)}`);
  });

  await journey("a shell plugin command outside the allowed six is refused", async () => {
    const r = await execAsync(session, `return await window.ostrelBridge.invoke("plugin:dialog|open", {});`);
    expect(typeof r.err === "string" && r.err.length > 0, `answer ${JSON.stringify(r)}`);
    const v = await execAsync(session, `return await window.ostrelBridge.invoke("plugin:app|version", {});`);
    expect(v.ok === "0.2.0", `version ${JSON.stringify(v)}`);
  });

  // The back end's own event and channel paths, driven by the automation-only probe command.
  await journey("events the back end emits reach every listener of their name, and unlisten stops them", async () => {
    const payloads = ["refresh", 'quote " backslash \\ slash / \u00e9 \u2028 \u{1F600}', "</script><b>x</b>"];
    const r = await execAsync(session, `
      const [payloads] = arguments;
      const b = window.ostrelBridge;
      const got = [], second = [], other = [];
      const un = await b.listen("ostrel://automation-probe", (p) => got.push(p));
      const un2 = await b.listen("ostrel://automation-probe", (p) => second.push(p));
      const unOther = await b.listen("ostrel://menu", (p) => other.push(p));
      const probe = (payload) => b.invoke("automation_probe", { payload, messages: [], onMessage: b.channel(() => {}) });
      const settle = async (done) => { for (let i = 0; i < 250 && !done(); i++) await new Promise((r) => setTimeout(r, 20)); };
      for (const p of payloads) await probe(p);
      await settle(() => second.length >= payloads.length);
      un();
      await probe("after unlisten");
      await settle(() => second.length > payloads.length);
      await new Promise((r) => setTimeout(r, 200));
      un2();
      unOther();
      return { got, second, other };`, [payloads]);
    expect(r.ok, `failed ${JSON.stringify(r)}`);
    expect(JSON.stringify(r.ok.got) === JSON.stringify(payloads), `first listener ${JSON.stringify(r.ok.got)}`);
    expect(JSON.stringify(r.ok.second) === JSON.stringify([...payloads, "after unlisten"]),
      `second listener ${JSON.stringify(r.ok.second)}`);
    expect(r.ok.other.length === 0, `another event's listener got ${JSON.stringify(r.ok.other)}`);
  });

  await journey("channel messages the back end sends reach their handler once each, in sending order", async () => {
    const messages = Array.from({ length: 300 }, (_, i) => `m${i} \u00e9 "${i}"`);
    const others = Array.from({ length: 50 }, (_, i) => `other ${i}`);
    const r = await execAsync(session, `
      const [messages, others] = arguments;
      const b = window.ostrelBridge;
      const got = [], gotOther = [];
      const answers = await Promise.all([
        b.invoke("automation_probe", { payload: "one", messages, onMessage: b.channel((m) => got.push(m)) }),
        b.invoke("automation_probe", { payload: "two", messages: others, onMessage: b.channel((m) => gotOther.push(m)) }),
      ]);
      for (let i = 0; i < 250 && (got.length < messages.length || gotOther.length < others.length); i++) {
        await new Promise((r) => setTimeout(r, 20));
      }
      await new Promise((r) => setTimeout(r, 200));  // nothing more arrives after the end
      return { answers, got, gotOther };`, [messages, others]);
    expect(r.ok, `failed ${JSON.stringify(r)}`);
    expect(JSON.stringify(r.ok.answers) === "[null,null]", `answers ${JSON.stringify(r.ok.answers)}`);
    expect(JSON.stringify(r.ok.got) === JSON.stringify(messages),
      `got ${r.ok.got.length} of ${messages.length}: ${JSON.stringify(r.ok.got.slice(0, 5))}`);
    expect(JSON.stringify(r.ok.gotOther) === JSON.stringify(others), `other channel ${JSON.stringify(r.ok.gotOther)}`);
  });

  // Needs the S3 test server and a Secret Service on the session bus for the keys: scripts/test.sh
  // runs the journeys on the bus of scripts/with-services.sh and says so with OSTREL_E2E_SERVICES=1.
  if (process.env.OSTREL_E2E_SERVICES === "1" && process.env.S3_TEST_ENDPOINT) {
    await journey("buckets and objects are listed through the bridge", async () => {
      const s3 = {
        endpoint: process.env.S3_TEST_ENDPOINT,
        region: process.env.S3_TEST_REGION || "us-east-1",
        key: process.env.S3_TEST_ACCESS_KEY,
        secret: process.env.S3_TEST_SECRET_KEY,
        bucket: `e2e-${Date.now().toString(36)}-${Math.floor(Math.random() * 1e6)}`,
      };
      const call = async (cmd, args) => {
        const r = await execAsync(session, "return await window.ostrelBridge.invoke(arguments[0], arguments[1]);", [cmd, args]);
        expect(r.ok !== undefined || !("err" in r), `${cmd}: ${JSON.stringify(r.err)}`);
        return r.ok;
      };
      const p = await call("create_profile", {
        input: { name: "Local S3", region: s3.region, endpoint: s3.endpoint, auth: { type: "static" },
                 pathStyle: true, options: { allowInsecureHttp: true } },
        credentials: { accessKeyId: s3.key, secretAccessKey: s3.secret },
      });
      await call("create_bucket", { profileId: p.id, name: s3.bucket });
      const folder = await call("create_folder", { profileId: p.id, bucket: s3.bucket, parent: "", name: "docs" });
      expect(folder === "docs/", `folder ${JSON.stringify(folder)}`);
      const buckets = await call("list_buckets", { profileId: p.id });
      const names = buckets.buckets.map((x) => x.name);
      expect(names.includes(s3.bucket), `buckets ${JSON.stringify(names)}`);
      const page = await call("list_objects", { profileId: p.id, bucket: s3.bucket, prefix: "" });
      expect(JSON.stringify(page.folders) === JSON.stringify(["docs/"]), `folders ${JSON.stringify(page.folders)}`);
    });
  }
}

async function coreLast() {
  await journey("an inline script and a fetch to another origin are blocked", async () => {
    const r = await execAsync(session, `
      const before = window.ostrelBridge.cspViolations.length;
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.head.appendChild(s);
      let fetched = "blocked";
      try { await fetch(arguments[0]); fetched = "reached"; } catch (e) { fetched = "blocked"; }
      await new Promise((r) => setTimeout(r, 200));
      return { inline: window.__inlineRan === true, fetched, violations: window.ostrelBridge.cspViolations.length - before };`,
      [foreignUrl]);
    expect(r.ok, `failed ${JSON.stringify(r)}`);
    expect(!r.ok.inline, "the inline script ran");
    expect(r.ok.fetched === "blocked", "the foreign fetch went through");
    expect(r.ok.violations >= 2, `violations ${r.ok.violations}`);
    expect(foreignHits === 0, `the foreign server saw ${foreignHits} requests`);
  });

  await journey("the window refuses a size below 920x560", async () => {
    await wd("POST", `/session/${session}/window/rect`, { width: 600, height: 400 });
    await sleep(500);
    const rect = await wd("GET", `/session/${session}/window/rect`);
    const inner = await exec(session, "return [window.innerWidth, window.innerHeight];");
    expect(rect.width >= 920 && rect.height >= 560, `rect ${JSON.stringify(rect)}`);
    expect(inner[0] >= 920 && inner[1] >= 560, `inner ${inner}`);
  });

  await journey("a second start hands over to the running instance and exits 0", async () => {
    const r = spawnSync(binary, [], { env, timeout: 20000, encoding: "utf8" });
    expect(r.status === 0, `status ${r.status} signal ${r.signal} ${r.stderr}`);
    const alive = await exec(session, "return !!window.ostrelBridge;");
    expect(alive, "the first instance stopped answering");
  });

  await journey("the window is shown (screenshot)", async () => {
    await wd("POST", `/session/${session}/window/rect`, { width: 1280, height: 820 });
    await sleep(500);
    const png = await wd("GET", `/session/${session}/screenshot`);
    const out = process.env.OSTREL_E2E_SCREENSHOT || join(tmpdir(), "ostrel-e2e.png");
    writeFileSync(out, Buffer.from(png, "base64"));
    expect(png.length > 1000, "empty screenshot");
  });

  await journey("the window state survives a restart", async () => {
    await wd("POST", `/session/${session}/window/rect`, { width: 1001, height: 702 });
    await sleep(1200);
    await wd("DELETE", `/session/${session}`);
    session = undefined;
    await sleep(1000);
    const file = join(env.XDG_CONFIG_HOME, "com.quarvel.ostrel", ".window-state.json");
    expect(existsSync(file), "no window-state file");
    const saved = JSON.parse(readFileSync(file, "utf8"));
    expect(saved.main && saved.main.width === 1001 && saved.main.height === 702, `saved ${JSON.stringify(saved)}`);
    session = await newSession();
    const rect = await wd("GET", `/session/${session}/window/rect`);
    expect(rect.width === 1001 && rect.height === 702, `rect after restart ${JSON.stringify(rect)}`);
  });

  await journey("a saved position off every monitor is not used: the window starts on the screen", async () => {
    await wd("DELETE", `/session/${session}`);
    session = undefined;
    await sleep(1000);
    const file = join(env.XDG_CONFIG_HOME, "com.quarvel.ostrel", ".window-state.json");
    const saved = JSON.parse(readFileSync(file, "utf8"));
    writeFileSync(file, JSON.stringify({ ...saved, main: { ...saved.main, x: -5000, y: -3000, maximized: false } }));
    session = await newSession();
    const rect = await wd("GET", `/session/${session}/window/rect`);
    expect(rect.width === 1001 && rect.height === 702, `size ${JSON.stringify(rect)}`);
    expect(rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= 1920 && rect.y + rect.height <= 1080,
      `the window starts at ${JSON.stringify(rect)} on a 1920x1080 screen`);
  });
}

try {
  session = await newSession();
  if (core) await coreFirst();

  // Journeys of each area live in journeys/*.mjs: each default-exports an async function that
  // takes the harness below and runs its journeys on the shared session.
  const harness = {
    get session() { return session; },
    set session(s) { session = s; },
    wd, exec, execAsync, journey, expect, sleep, newSession, env, work, binary, root,
    services: process.env.OSTREL_E2E_SERVICES === "1" && !!process.env.S3_TEST_ENDPOINT,
    // The WebKitWebDriver process: the program and its web process run below it.
    driverPid: driver.pid,
    // Invokes a command through the page's bridge; answers the result or throws the rejection.
    async call(cmd, args) {
      const r = await execAsync(session, "return await window.ostrelBridge.invoke(arguments[0], arguments[1]);", [cmd, args]);
      if (!("ok" in r)) throw new Error(`${cmd}: ${JSON.stringify(r.err)}`);
      return r.ok;
    },
  };
  await runFiles(join(here, "journeys"), (mod) => mod.default(harness));
  if (core) await coreLast();
} catch (e) {
  failures++;
  console.log(`FAIL harness: ${e && e.stack ? e.stack : e}`);
} finally {
  if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
}
await endLane(passes, failures);
