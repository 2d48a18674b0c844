// The window's CPU while one upload runs: the real program under the current X display, driven
// through WebKitWebDriver, with a private HOME. It creates a connection to the S3 test server
// (S3_TEST_*), opens the transfer panel, uploads FILE into BUCKET through the same commands the
// page uses (the file chooser answered by OSTREL_AUTOMATION_DIALOGS) and adds up the CPU time of
// the program, its WebKitWebProcess and its WebKitNetworkProcess from /proc/<pid>/stat: after a
// warm-up upload, idle for a few seconds, then from the upload's start until 2.5 s after the
// server holds the whole object (read off the server, so the benchmark adds no work to the page or
// the program while it counts). It also prints whether the window was focused and shown;
// OSTREL_WINDOW_DIAG=1 adds the page's running animations and its DOM changes during the upload
// (an observer in the page: work of its own). OSTREL_WINDOW_PERF=DIR records perf profiles of the
// web process and the program's process; OSTREL_WINDOW_CSS adds a style sheet to the page (to see
// what one drawing costs). OSTREL_WINDOW_SMALL=N then uploads a folder of N files of 4 KiB the
// same way and prints the page's CPU (its web process) per finished file and per second of that
// upload.
//
//   node bench/window_cpu.mjs BINARY BUCKET KEY FILE [ENGINE_CPU_S]
//
// Prints one line per process and the sum; with ENGINE_CPU_S (the engine alone, headless, for
// the same upload; window_cpu.sh measures it in the same round) the sum's ratio to it.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { descendants, exeOf, privateEnv, startDriver, statOf } from "../tests/e2e/webdriver.mjs";
import { deleteObject, storedSize } from "./stored_object.mjs";

const [binaryArg, bucket, key, file, engineArg] = process.argv.slice(2);
if (!file) {
  console.error("usage: window_cpu.mjs BINARY BUCKET KEY FILE [ENGINE_CPU_S]");
  process.exit(2);
}
const binary = resolve(binaryArg);
const work = mkdtempSync(join(process.env.TMPDIR || tmpdir(), "ostrel-window-"));
const env = privateEnv(work, { LIBGL_ALWAYS_SOFTWARE: "1", OSTREL_AUTOMATION_DIALOGS: join(work, "dialogs.json") });

let d;
let session;
const exec = (script, args = []) => d.exec(session, script, args);
const call = (cmd, args) => d.call(session, cmd, args);

const cpuOf = (pid) => statOf(pid).cpu;
// The processes below PID: { pid, exe }.
function below(pid) {
  const out = [];
  for (const c of descendants(pid)) {
    try {
      out.push({ pid: c, exe: exeOf(c) });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}
const sample = (procs) => Object.fromEntries(procs.map(([name, pid]) => [name, cpuOf(pid)]));
const diff = (a, b) => Object.fromEntries(Object.keys(a).map((k) => [k, b[k] - a[k]]));
const pendingOf = (s) => s.queued + s.running + s.planning;
// After the object is stored: the engine's report of the job's end (within 250 ms) and the
// window's drawing of it (within a second of the last drawing, on its beat).
const SETTLE_MS = 2500;
const total = (used) => Object.values(used).reduce((x, y) => x + y, 0);

try {
  d = await startDriver(env, { ports: [5500, 1000] });
  session = await d.newSession(binary);
  await d.wd("POST", `/session/${session}/window/rect`, { width: 1280, height: 820 });

  const program = below(d.driver.pid).find((c) => c.exe === binary);
  if (!program) throw new Error("the program's process was not found");
  // The web view's processes descend from the program (directly, or through a sandbox launcher).
  let helpers = [];
  for (let i = 0; i < 50; i++) {
    helpers = below(program.pid);
    if (helpers.some((c) => c.exe.endsWith("WebKitWebProcess")) && helpers.some((c) => c.exe.endsWith("WebKitNetworkProcess"))) break;
    await sleep(100);
  }
  const web = helpers.find((c) => c.exe.endsWith("WebKitWebProcess"));
  const net = helpers.find((c) => c.exe.endsWith("WebKitNetworkProcess"));
  if (!web || !net) throw new Error(`the web view's processes were not found: ${JSON.stringify(helpers)}`);
  const procs = [["program", program.pid], ["WebKitWebProcess", web.pid], ["WebKitNetworkProcess", net.pid]];
  const others = helpers.filter((c) => c !== web && c !== net);
  if (others.length) console.log(`also below the program (not counted): ${others.map((c) => c.exe).join(", ")}`);

  const p = await call("create_profile", {
    input: { name: "Bench", region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT,
             auth: { type: "static" }, pathStyle: true, options: { allowInsecureHttp: true } },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  // The transfer panel open, as a user watching the upload has it.
  const opened = await exec(`const b = [...document.querySelectorAll("button[aria-expanded]")]
      .find((x) => x.textContent.trim() === "Transfers");
    if (!b) return false;
    if (b.getAttribute("aria-expanded") !== "true") b.click();
    return true;`);
  if (!opened) throw new Error("the transfer panel's button was not found");
  // OSTREL_WINDOW_CSS: a style sheet added to the page (to find what a drawing costs).
  if (process.env.OSTREL_WINDOW_CSS) {
    await exec("const s = document.createElement('style'); s.textContent = arguments[0]; document.head.appendChild(s); return true;",
      [process.env.OSTREL_WINDOW_CSS]);
  }
  const prefix = key.includes("/") ? key.slice(0, key.lastIndexOf("/")) : "";
  // A warm-up upload of 64 MiB first: what the window draws for the first time (its shaders under
  // software GL, the rows' code) is compiled once per session and is not what a running transfer costs.
  const warm = join(work, "warm-up.bin");
  writeFileSync(warm, Buffer.alloc(64 * 1024 * 1024, 7));
  writeFileSync(env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFiles: [warm] }));
  const warmPaths = await call("pick_upload_files", {});
  await call("enqueue_uploads", { profileId: p.id, bucket, prefix: "warm-up", paths: warmPaths, conflict: "overwrite" });
  for (let i = 0; i < 120; i++) {
    await sleep(500);
    const s = await call("transfer_summary", {});
    if (pendingOf(s) === 0) break;
  }
  await call("clear_transfers", { includeFailed: false });
  rmSync(warm);
  await sleep(3000);

  // Animations the page runs (each one keeps the web process drawing while nothing changes).
  const animations = () => exec(`return document.getAnimations().map((a) => {
      const t = a.effect && a.effect.target;
      return (a.animationName || a.transitionProperty || "animation") + " on " +
        (t ? t.tagName.toLowerCase() + "." + String(t.getAttribute("class") || "").split(" ").slice(0, 4).join(".") : "?");
    });`);
  const idleAnimations = await animations();
  // The page draws some things more cheaply while the window is not focused or not shown.
  const focused = await exec("return document.visibilityState === 'visible' && document.hasFocus();");
  const idleSeconds = 5;
  // OSTREL_WINDOW_PERF=DIR: perf profiles of the web process and the program, idle and during the upload.
  const perfDir = process.env.OSTREL_WINDOW_PERF;
  const profile = (name) =>
    perfDir ? spawn("perf", ["record", "-e", "cpu-clock", "-F", "4999", "-g", "-p", `${web.pid},${program.pid}`, "-o", join(perfDir, `${name}.data`)], { stdio: "ignore" }) : null;
  const stop = async (p) => {
    if (!p) return;
    p.kill("SIGINT");
    await new Promise((r) => p.on("exit", r));
  };
  let perf = profile("idle");
  const i0 = sample(procs);
  await sleep(idleSeconds * 1000);
  await stop(perf);
  perf = profile("upload");
  const idle = diff(i0, sample(procs));

  writeFileSync(env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFiles: [resolve(file)] }));
  const picked = await call("pick_upload_files", {});
  // The end is read off the server (the object stored at its full size), not asked of the page:
  // a request through the page every second is work of the benchmark's own in both processes.
  const objectKey = `${prefix ? `${prefix}/` : ""}${basename(file)}`;
  const size = statSync(file).size;
  await deleteObject(bucket, objectKey);
  // OSTREL_WINDOW_DIAG=1: the page's DOM changes and running animations during the upload (the
  // observer and the reads are work in the page, so they are left out of the figures otherwise).
  const diag = !!process.env.OSTREL_WINDOW_DIAG;
  if (diag) {
    await exec(`window.__mutations = {}; window.__observer = new MutationObserver((list) => {
      for (const m of list) {
        const t = m.target.nodeType === 1 ? m.target : m.target.parentElement;
        const k = t ? t.tagName.toLowerCase() + (t.getAttribute("data-slot") ? "[" + t.getAttribute("data-slot") + "]" : "") +
          (t.closest("[role=row]") ? " in a transfer row" : t.closest("section") ? " in " + (t.closest("section").getAttribute("aria-label") || "a section") : "") : "?";
        window.__mutations[k + " (" + m.type + ")"] = (window.__mutations[k + " (" + m.type + ")"] || 0) + 1;
      }
    }); window.__observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    return true;`);
  }
  const t0 = performance.now();
  const c0 = sample(procs);
  await call("enqueue_uploads", { profileId: p.id, bucket, prefix, paths: picked, conflict: "overwrite" });
  let busyAnimations = [];
  for (;;) {
    await sleep(200);
    if (diag && !busyAnimations.length && performance.now() - t0 > 1000) busyAnimations = await animations();
    if ((await storedSize(bucket, objectKey)) === size) break;
    if (performance.now() - t0 > 600_000) throw new Error("the upload did not land within 10 minutes");
  }
  const landed = (performance.now() - t0) / 1000;
  await sleep(SETTLE_MS);
  const c1 = sample(procs);
  await stop(perf);
  const wall = (performance.now() - t0) / 1000;
  const mutations = diag ? await exec("window.__observer.disconnect(); return window.__mutations;") : null;
  const summary = await call("transfer_summary", {});
  if (summary.completed < 1 || summary.failed > 0 || pendingOf(summary) > 0) throw new Error(`the upload did not complete: ${JSON.stringify(summary)}`);
  const used = diff(c0, c1);
  const engine = engineArg ? Number(engineArg) : 0;
  console.log(`window while idle, transfer panel open: ${(total(idle) / idleSeconds).toFixed(3)} CPU-s per s (${Object.entries(idle).map(([k, x]) => `${k} ${(x / idleSeconds).toFixed(3)}`).join(", ")})`);
  console.log(`window focused and shown: ${focused ? "yes" : "no"}`);
  console.log(`animations running while idle: ${idleAnimations.length ? idleAnimations.join("; ") : "none"}`);
  if (mutations) {
    console.log(`animations running during the upload: ${busyAnimations.length ? busyAnimations.join("; ") : "none"}`);
    const changes = Object.entries(mutations).sort((x, y) => y[1] - x[1]);
    console.log(`DOM changes during the upload: ${changes.reduce((n, [, c]) => n + c, 0)} (${changes.slice(0, 8).map(([k, c]) => `${c} ${k}`).join("; ")})`);
  }
  console.log(`window during the upload: stored after ${landed.toFixed(2)} s, counted to ${wall.toFixed(2)} s, ${total(used).toFixed(2)} CPU-s in all, ${(total(used) / wall).toFixed(2)} CPU-s per s`);
  for (const [k, x] of Object.entries(used)) console.log(`  ${k}: ${x.toFixed(2)} CPU-s`);
  if (engine > 0) {
    console.log(`  whole program / engine alone (${engine.toFixed(2)} CPU-s headless): ${(total(used) / engine).toFixed(2)}x`);
  }
  // For bench/run.sh: wall, sum, program, web process, network process, idle CPU-s per s, and
  // with the engine's figure, it and the ratio.
  const ratio = engine > 0 ? ` ${engine.toFixed(2)} ${(total(used) / engine).toFixed(2)}` : "";
  console.log(`figures ${wall.toFixed(2)} ${total(used).toFixed(2)} ${Object.values(used).map((x) => x.toFixed(2)).join(" ")} ${(total(idle) / idleSeconds).toFixed(3)}${ratio}`);

  const small = Number(process.env.OSTREL_WINDOW_SMALL || 0);
  if (small > 0) {
    const dir = join(work, "small");
    mkdirSync(dir);
    for (let i = 0; i < small; i++) writeFileSync(join(dir, `${String(i).padStart(5, "0")}.bin`), Buffer.alloc(4096, i % 251));
    await call("clear_transfers", { includeFailed: false });
    writeFileSync(env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFolders: [dir] }));
    const folders = await call("pick_upload_folders", {});
    await sleep(2000);
    const s0 = sample(procs);
    const ts = performance.now();
    await call("enqueue_uploads", { profileId: p.id, bucket, prefix: prefix ? `${prefix}/small` : "small", paths: folders, conflict: "overwrite" });
    let end;
    for (;;) {
      await sleep(1000);
      end = await call("transfer_summary", {});
      if (pendingOf(end) === 0) break;
    }
    const usedSmall = diff(s0, sample(procs));
    const wallSmall = (performance.now() - ts) / 1000;
    const page = usedSmall.WebKitWebProcess;
    console.log(`${small} files of 4 KiB (${end.completed} completed, ${end.failed} failed) in ${wallSmall.toFixed(1)} s: ` +
      `the page ${((page * 1000) / small).toFixed(2)} ms CPU per file, ${((page * 1000) / wallSmall).toFixed(0)} ms per s; ` +
      `the program ${((usedSmall.program * 1000) / small).toFixed(2)} ms per file`);
  }
} finally {
  if (session) await d.wd("DELETE", `/session/${session}`).catch(() => {});
  if (d) d.driver.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
