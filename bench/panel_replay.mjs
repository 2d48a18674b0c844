// The transfer panel's cost per update, alone. The real program under the current X display,
// driven through WebKitWebDriver, with a connection to the S3 test server, its bucket open and the
// transfer panel open; no transfer runs. The page is handed EVENTS (default 200) transfer events
// of the kind a folder upload of small files sends (each finishes PER_EVENT, default 16, of the
// jobs it started before and starts as many new ones), RATE (default 4) a second, through the
// bridge's own event entry. Prints the web process's CPU per event and per second, and the
// page's own time per event in script (the store and the drawing of the components) and in
// style and layout (forced right after), and the web process's memory at the end. PAGE_STYLE (a
// style sheet) and PAGE_SCRIPT (a WebDriver script) go into the page before the events;
// PAGE_REPORT is a WebDriver script run after them, whose answer is printed.
// Started by bench/panel_replay.sh (inside the test services and a virtual display).
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { openLocalBucket, privateEnv, programOf, startDriver, startWindowManager, statOf, waitFor as waitUntil, webProcessesOf } from "../tests/e2e/webdriver.mjs";

const binary = resolve(process.env.OSTREL_BINARY || "build/ostrel");
const events = Number(process.env.EVENTS || 200);
const perEvent = Number(process.env.PER_EVENT || 16);
const rate = Number(process.env.RATE || 4);
const work = mkdtempSync(join(process.platform === "linux" ? "/dev/shm" : tmpdir(), "ostrel-panel-replay-"));
const env = privateEnv(work, { LIBGL_ALWAYS_SOFTWARE: "1" });

let d;
let session;
let wm = null;
const exec = (script, args = []) => d.exec(session, script, args);
const call = (cmd, args) => d.call(session, cmd, args);
const waitFor = (script, what, tries = 600, args = []) => waitUntil(() => exec(script, args), what, tries);

// In the page: window.__replayOne(n) hands the page event n of the upload of small files and
// notes the page's own times.
const INSTALL = `
  const [per, profileId] = arguments;
  const r = (window.__replay = { completed: 0, script: [], layout: [] });
  window.__replayOne = (n) => {
  const stamp = (i) => new Date(Date.UTC(2026, 0, 1) + i * 10).toISOString();
  const view = (i, status) => ({
    id: "00000000-0000-4000-8000-" + String(i).padStart(12, "0"), batchId: "00000000-0000-4000-8000-999999999999",
    kind: "upload", status, profileId, bucket: "replay", name: "f" + String(i).padStart(5, "0") + ".txt",
    key: "f" + String(i).padStart(5, "0") + ".txt", destination: "replay/f" + String(i).padStart(5, "0") + ".txt",
    source: "/home/user/small/f" + String(i).padStart(5, "0") + ".txt", bytesTotal: 2048, bytesDone: status === "completed" ? 2048 : 512,
    itemsTotal: 1, itemsDone: status === "completed" ? 1 : 0, speedBps: status === "completed" ? 0 : 40960, etaSecs: status === "completed" ? null : 1,
    attempt: 1, multipart: false, error: null, message: null, createdAt: stamp(i), startedAt: stamp(i + 1),
    finishedAt: status === "completed" ? stamp(i + 2) : null });
  const changed = [];
  for (let i = 0; i < per; i++) changed.push(view((n - 1) * per + i, "completed"));
  for (let i = 0; i < per; i++) changed.push(view(n * per + i, "running"));
  r.completed += n > 0 ? per : 0;
  const summary = { queued: 100000 - r.completed - per, running: per, completed: r.completed, failed: 0, cancelled: 0, skipped: 0,
    queuedBytes: (100000 - r.completed) * 2048, activeBytesTotal: per * 2048, activeBytesDone: per * 512, speedBps: 100000 + n,
    planning: 0, batchDone: r.completed, batchBytesDone: r.completed * 2048, failedDropped: 0 };
  if (window.__replayEmpty) { changed.length = 0; summary.completed = 0; summary.queued = 0; summary.running = 0; summary.queuedBytes = 0; summary.activeBytesTotal = 0; summary.activeBytesDone = 0; summary.speedBps = 0; summary.batchDone = 0; summary.batchBytesDone = 0; }
  const t0 = performance.now();
  window.ostrelBridge.__event({ event: "ostrel://transfers", payload: { changed: n > 0 ? changed : changed.slice(per), removed: [], summary, notices: [] } });
  setTimeout(() => {
    const t1 = performance.now();
    void document.body.offsetHeight;
    const t2 = performance.now();
    r.script.push(t1 - t0);
    r.layout.push(t2 - t1);
  }, 0);
  };
  return true;`;

// In the page: events FROM.. at RATE a second, ended when COUNT are handed; answers when done.
const RUN = `
  const [from, count, rate] = arguments;
  return new Promise((resolve) => {
    const t0 = performance.now();
    let i = 0;
    const next = () => {
      if (i === count) return resolve(true);
      window.__replayOne(from + i++);
      setTimeout(next, Math.max(0, t0 + (i * 1000) / rate - performance.now()));
    };
    next();
  });`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? NaN;

try {
  wm = await startWindowManager(env);
  d = await startDriver(env, { ports: [5700, 1000] });
  session = await d.newSession(binary);
  await d.wd("POST", `/session/${session}/window/rect`, { width: 1280, height: 820 });
  const p = await openLocalBucket({ call, exec, waitFor }, "replay");
  const web = webProcessesOf(programOf(d.driver))[0];
  if (!web) throw new Error("the web process was not found");
  const cpu = () => statOf(web).cpu;
  if (process.env.PAGE_STYLE) await exec(`const s = document.createElement("style"); s.textContent = arguments[0]; document.head.append(s); return true;`, [process.env.PAGE_STYLE]);
  if (process.env.PAGE_SCRIPT) await exec(process.env.PAGE_SCRIPT);
  await sleep(2000);
  // Warm-up, then the measured events at RATE a second.
  await exec(INSTALL, [perEvent, p.id]);
  if (process.env.EMPTY) await exec("window.__replayEmpty = true; return true;");
  await exec(RUN, [0, 8, rate]);
  await sleep(1000);
  await exec("window.__replay.script = []; window.__replay.layout = []; return true;");
  const c0 = cpu();
  const t0 = performance.now();
  await d.wd("POST", `/session/${session}/timeouts`, { script: (events / rate + 60) * 1000 });
  await exec(RUN, [8, events, rate]);
  await sleep(1000 / rate);
  const seconds = (performance.now() - t0) / 1000;
  const used = cpu() - c0;
  const { script, layout } = await exec("return window.__replay;");
  console.log(`${events} events of ${perEvent} finished and ${perEvent} started jobs, ${rate} a second, over ${seconds.toFixed(1)} s`);
  console.log(`web process: ${((used * 1000) / events).toFixed(1)} ms per event, ${((used * 1000) / seconds).toFixed(1)} ms per second, ${((used * 1000) / (events * perEvent)).toFixed(2)} ms per finished job`);
  console.log(`page: script ${median(script).toFixed(1)} ms per event (median), style and layout ${median(layout).toFixed(1)} ms`);
  const kb = (field) => Number(readFileSync(`/proc/${web}/smaps_rollup`, "utf8").match(new RegExp(`^${field}:\\s+(\\d+)`, "m"))?.[1] ?? NaN);
  console.log(`web process memory at the end: ${(kb("Rss") / 1024).toFixed(1)} MB resident, ${((kb("Private_Clean") + kb("Private_Dirty")) / 1024).toFixed(1)} MB private`);
  if (process.env.PAGE_REPORT) console.log(`page report: ${JSON.stringify(await exec(process.env.PAGE_REPORT))}`);
} finally {
  if (session) await d.wd("DELETE", `/session/${session}`).catch(() => {});
  d?.driver.kill();
  wm?.kill();
}
