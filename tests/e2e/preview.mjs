// What the preview journeys share: a bucket of the journey's files on the S3 test server opened
// in the window, selecting a file with the properties panel open, the window's answer time and
// its load-scaled bound, and the web process's CPU and memory. `h` is the harness.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, loadavg } from "node:os";
import { join } from "node:path";
import { transfersSettled } from "./page.mjs";
import { programOf, statOf, webProcessesOf } from "./webdriver.mjs";

export const PANEL = 'aside[aria-label="Properties"]';
// The share of an answer's time a window thread must have run for it to count as held by that
// thread: a thread that works through the answer runs for its share of the cores it competes for,
// one waiting for work or a core little (40-90 ms of answers of 0.5-1.1 s while a PDF mesh was
// drawn on two loaded cores).
const HELD_SHARE = 0.2;

export function previewTools(h, bucket) {
  const { exec, sleep, call, expect } = h;
  const GRID = `[role="grid"][aria-label^="Contents of ${bucket}/"]`;
  // Waits for the script's truthy answer; on a timeout says what the properties panel shows.
  const waitFor = async (script, what, args = [], tries = 100) => {
    for (let i = 0; i < tries; i++) {
      const v = await exec(h.session, script, args).catch(() => null);
      if (v) return v;
      await sleep(100);
    }
    const panel = await exec(h.session, `const a = document.querySelector('aside[aria-label="Properties"]'); return a ? a.textContent.slice(0, 200) : "no panel";`).catch(() => "no answer");
    throw new Error(`timed out: ${what} (the panel shows ${JSON.stringify(panel)})`);
  };
  // Opens the sidebar's connection NAME.
  const openConnection = (name) => waitFor(`const b = [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((x) => x.textContent.includes(arguments[0]));
      if (!b) return null; b.click(); return true;`, "the connection", [name]);
  // Selects the file KEY of the grid and opens the properties panel when it is closed.
  const select = async (key, grid = GRID) => {
    await waitFor(`const row = [...document.querySelectorAll(arguments[0] + ' [role="row"][aria-selected]')].find((r) => r.querySelector('[role="gridcell"]').textContent === arguments[1]);
      if (!row) return null; row.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 })); return true;`, `the row ${key}`, [grid, key]);
    await waitFor(`const b = document.querySelector('[role="toolbar"] button[aria-label="Properties"]'); if (!b) return null;
      if (!document.querySelector(arguments[0])) b.click(); return !!document.querySelector(arguments[0]);`, "the properties panel", [PANEL]);
  };
  // The threads every answer passes through: the web process's main thread and the program's.
  const windowThreads = () => [webProcesses()[0], programOf({ pid: h.driverPid })].filter(Boolean);
  const threadCpu = (pids) => pids.map((p) => {
    try {
      return statOf(`${p}/task/${p}`).cpu;
    } catch {
      return 0;
    }
  });
  // How long get_settings takes to be answered, in ms, seen from outside the window, and for how
  // many ms of that the busier of the window's threads was running.
  const timedAnswer = async () => {
    const pids = windowThreads();
    const before = threadCpu(pids);
    const t0 = Date.now();
    const s = await call("get_settings", {});
    const ms = Date.now() - t0;
    expect(s && typeof s === "object", "get_settings did not answer");
    const ran = threadCpu(pids).map((c, i) => c - before[i]);
    return { ms, running: Math.round(1000 * Math.max(0, ...ran)) };
  };
  const settingsTime = async () => (await timedAnswer()).ms;
  // Times get_settings, `pause` ms apart, until `shown()` answers what the preview of KEY shows
  // (failing after `seconds`), calling `each()` once a round. Answers what it showed, the slowest
  // answer in ms and how long a window thread ran during it, how many were timed and when the
  // watch began.
  const answersUntilShown = async (key, shown, { seconds, pause, each = () => {} }) => {
    const started = Date.now();
    let slowest = 0;
    let running = 0;
    let samples = 0;
    let got = null;
    while (!got) {
      const a = await timedAnswer();
      if (a.ms > slowest) ({ ms: slowest, running } = a);
      samples++;
      each();
      got = await shown().catch(() => null);
      expect(got || Date.now() - started < seconds * 1000, `no preview of ${key} after ${seconds} s`);
      if (!got) await sleep(pause);
    }
    return { shown: got, slowest, running, samples, started };
  };
  // Whether the window answered while a drawing of the page's own code was made: every answer
  // within the bound, or one beyond it that neither window thread spent running. A drawing on the
  // page's thread holds an answer while that thread runs it (script cannot wait without running);
  // an answer that waited for a core on a loaded machine, with the threads idle meanwhile, says
  // nothing of where the drawing runs. Work that may block a thread without running (a read, a
  // lock) needs the plain bound.
  const answered = ({ slowest, running }, limit) => slowest <= limit || running < HELD_SHARE * slowest;
  // The answer bound: 1 s on a machine with a core to spare. On a loaded one every answer waits
  // for its turn on a core, so the bound grows with the load per core and with the window's
  // usual answer just before; a drawing on the window's thread holds every answer for as long
  // as it draws, far beyond either.
  const bound = async () => {
    const usual = [await settingsTime(), await settingsTime(), await settingsTime()].sort((a, b) => a - b)[1];
    const perCore = loadavg()[0] / availableParallelism();
    return Math.round(Math.max(1000 * Math.max(1, perCore), 4 * usual));
  };
  // The web processes below the driver.
  const webProcesses = () => webProcessesOf(h.driverPid);
  // CPU seconds the window's web process uses over `ms`.
  const cpuOver = async (ms) => {
    const pid = webProcesses()[0];
    expect(pid, "no web process below the driver");
    const before = statOf(pid).cpu;
    await sleep(ms);
    return statOf(pid).cpu - before;
  };
  // The web processes' resident memory, in MB.
  const rssMb = () => webProcesses().reduce((sum, pid) => {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      return sum + (m ? Number(m[1]) / 1024 : 0);
    } catch {
      return sum;
    }
  }, 0);
  return { GRID, waitFor, openConnection, select, settingsTime, answersUntilShown, answered, bound, cpuOver, rssMb };
}

// Adds the connection NAME to BUCKET on the S3 test server, uploads FILES (name: body) there
// through the scripted file chooser, shows the window at 1280 x 820 in the light theme's list
// view with the transfer panel closed, opens the connection and waits until the grid lists every
// file (`listed` names them). Then runs `journeys` and, whatever they did, restores the settings
// and removes the connection.
export async function withPreviewBucket(h, { name, bucket, files, listed }, journeys) {
  const { exec, wd, sleep, call, env } = h;
  const { GRID, waitFor, openConnection } = previewTools(h, bucket);
  const src = join(h.work, `src-${bucket}`);
  mkdirSync(src, { recursive: true });
  for (const [n, body] of Object.entries(files)) writeFileSync(join(src, n), body);
  const original = await call("get_settings", {});
  const p = await call("create_profile", {
    input: { name, region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT, auth: { type: "static" },
             pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: bucket },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  try {
    await call("create_bucket", { profileId: p.id, name: bucket });
    writeFileSync(env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFiles: Object.keys(files).map((n) => join(src, n)) }));
    const paths = await call("pick_upload_files", {});
    rmSync(env.OSTREL_AUTOMATION_DIALOGS, { force: true });
    await call("enqueue_uploads", { profileId: p.id, bucket, prefix: "", paths, conflict: "overwrite" });
    await transfersSettled(h, { tries: 600 });
    await call("update_settings", { settings: { ...original, theme: "light", ui: { ...original.ui, viewMode: "list", transferPanelOpen: false } } });
    await wd("POST", `/session/${h.session}/window/rect`, { width: 1280, height: 820 });
    await exec(h.session, "location.reload(); return true;");
    await sleep(300);
    await openConnection(name);
    await waitFor(`return document.querySelectorAll(arguments[0] + ' [role="row"][aria-selected]').length === ${Object.keys(files).length};`, listed, [GRID]);
    await journeys();
  } finally {
    await call("update_settings", { settings: original }).catch(() => {});
    await call("delete_profile", { id: p.id }).catch(() => {});
  }
}
