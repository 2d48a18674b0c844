// The window on a busy machine. The real program under the current X display (a window manager is
// started when OSTREL_E2E_WM, default openbox, is installed), driven through WebKitWebDriver, with
// a private HOME: a connection to the S3 test server (S3_TEST_*), its bucket open, the transfer
// panel open, and twice as many busy loops as cores. It uploads a folder of FILES (default 3000)
// small files and, while the upload runs, types KEYS (default 40) keys with xdotool into the
// connection editor's Name field and as many into the folder's filter; after the upload it types
// the same again with the machine still loaded.
//
// Measured:
// - the page's answer to a request: every 250 ms the page asks get_settings through its bridge,
//   timed from when the request was due (a timer that fires late, because the page is busy,
//   counts in it) to its answer; median, 90th percentile and worst over the upload;
// - how far the panel trails the engine: once a second the objects the S3 test server has stored
//   (its object files, counted on disk) against the panel's Completed count read through WebDriver
//   right after (one read at a time: a page that does not answer is read when it does); the
//   server's count minus the panel's (median, 90th percentile, worst), and how long the panel
//   takes to show the last file once the server has it;
// - the web process's CPU (/proc/PID/stat) per finished file and per second of the upload, the
//   typing left out (the files finished meanwhile too);
// - the web process's CPU per typed key, from the first key sent to the whole text in the field
//   and shown taken (the editor's validation past the name; the listing showing that nothing
//   matches the filter), less what the page spent in
//   as long a time without keys (during the upload: the upload's own rate; after it: the rate of
//   the seconds before the keys).
// Started by bench/busy_window.sh (inside the test services and a virtual display).
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { busyLoops, openLocalBucket, privateEnv, startWindowManager, programOf, startDriver, statOf, waitFor as waitUntil, webProcessesOf } from "../tests/e2e/webdriver.mjs";

const binary = resolve(process.env.OSTREL_BINARY || "build/ostrel");
const files = Number(process.env.FILES || 3000);
const keys = Number(process.env.KEYS || 40);
const work = mkdtempSync(join(process.env.BENCH_TMP || (process.platform === "linux" ? "/dev/shm" : tmpdir()), "ostrel-busy-window-"));
const env = privateEnv(work, { LIBGL_ALWAYS_SOFTWARE: "1", OSTREL_AUTOMATION_DIALOGS: join(work, "dialogs.json") });

let d;
let session;
let wm = null;
let stopLoops = () => {};
// The busy loops end with the benchmark, also when it is stopped.
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => {
    stopLoops();
    process.exit(128 + (signal === "SIGINT" ? 2 : 15));
  });
}
const exec = (script, args = []) => d.exec(session, script, args);
const call = (cmd, args) => d.call(session, cmd, args);
const waitFor = (script, what, tries = 600, args = []) => waitUntil(() => exec(script, args), what, tries);
const xdotool = (...args) => {
  const r = spawnSync("xdotool", args.map(String), { env, encoding: "utf8", timeout: 60000 });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${r.stderr}`);
  return r.stdout.trim();
};

const started = Date.now();
const say = (what) => process.stderr.write(`busy_window ${((Date.now() - started) / 1000).toFixed(1)} s: ${what}\n`);
const quantile = (xs, q) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const spread = (xs, unit, digits = 0) =>
  `median ${quantile(xs, 0.5).toFixed(digits)}${unit}, 90th percentile ${quantile(xs, 0.9).toFixed(digits)}${unit}, worst ${Math.max(...xs).toFixed(digits)}${unit} (${xs.length} samples)`;

// The page's own sampler: answer times of get_settings.
const SAMPLER = `
  const b = (window.__busy = { answers: [], stop: false });
  (async () => {
    let due = performance.now() + 250;
    while (!b.stop) {
      const wait = due - performance.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      await window.ostrelBridge.invoke("get_settings", {});
      const answered = performance.now();
      b.answers.push(answered - due);
      due = performance.now() + 250;
    }
  })();
  return true;`;

// The panel's Completed count.
const COMPLETED_SHOWN = `const tab = [...document.querySelectorAll('section[aria-label="Transfers"] [role="tab"]')]
    .find((t) => t.textContent.trim().startsWith("Completed"));
  return tab ? Number(tab.textContent.replace(/[^0-9]/g, "")) : null;`;

// The S3 test server's folder (the one whose port the endpoint names) and its stored objects.
function serverObjects() {
  const port = new URL(process.env.S3_TEST_ENDPOINT).port;
  const dir = readdirSync("/dev/shm").map((n) => join("/dev/shm", n))
    .find((d) => { try { return readFileSync(join(d, "run", "port"), "utf8").trim() === port; } catch { return false; } });
  if (!dir) throw new Error("the S3 test server's folder was not found");
  const count = (d) => {
    let n = 0;
    for (const e of readdirSync(d, { withFileTypes: true })) n += e.isDirectory() ? count(join(d, e.name)) : e.name.endsWith(".data") ? 1 : 0;
    return n;
  };
  const before = count(join(dir, "data"));
  return () => count(join(dir, "data")) - before;
}

try {
  // ---- the folder, the program, the connection and its bucket -----------------------------
  const folder = join(work, "small");
  mkdirSync(folder);
  for (let i = 0; i < files; i++) writeFileSync(join(folder, `f${String(i).padStart(5, "0")}.txt`), Buffer.alloc(1024 + (i % 7) * 512, 97 + (i % 26)));

  wm = await startWindowManager(env);
  d = await startDriver(env, { ports: [5600, 1000] });
  session = await d.newSession(binary);
  const [width, height] = (process.env.WINDOW || "1280x820").split("x").map(Number);
  await d.wd("POST", `/session/${session}/window/rect`, { width, height });
  const bucket = "busy";
  const p = await openLocalBucket({ call, exec, waitFor }, bucket);

  const web = webProcessesOf(programOf(d.driver))[0];
  if (!web) throw new Error("the web process was not found");
  const cpu = () => statOf(web).cpu;

  // Real keys go to the window that has the X focus.
  let win = "";
  for (let i = 0; i < 100 && !win; i++) {
    win = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Ostrel$"], { env, encoding: "utf8" }).stdout.split("\n").filter(Boolean).pop() || "";
    if (!win) await sleep(100);
  }
  if (!win) throw new Error("no visible window titled Ostrel");
  if (wm) xdotool("windowactivate", "--sync", win);
  else xdotool("windowfocus", "--sync", win);

  const DIALOG = '[role="dialog"]';
  const FILTER = 'input[aria-label="Filter items in this folder"]';
  // The Name field's text once the form has taken it (its footer no longer asks for a name).
  const nameValue = `const l = [...document.querySelectorAll('${DIALOG} label')].find((l) => l.textContent.trim() === "Name");
    const asks = document.querySelector('${DIALOG} [data-testid="validation"]')?.textContent === "Enter a name.";
    return l && l.control && !asks ? l.control.value : null;`;
  // Types TEXT into the focused field and answers the web process's CPU and the seconds from the
  // first key to the whole text in the field (read by READ).
  const typeTimed = async (text, read) => {
    const c0 = cpu();
    const t0 = performance.now();
    xdotool("type", "--delay", 30, text);
    await waitFor(`return (() => { ${read} })() === arguments[0];`, "the typed text in the field", 1200, [text]);
    return { cpu: cpu() - c0, wall: (performance.now() - t0) / 1000 };
  };
  const closeEditor = async () => {
    for (let i = 0; i < 10 && (await exec(`return !!document.querySelector('${DIALOG}, [role="alertdialog"]');`)); i++) {
      const discard = await exec(`const b = [...document.querySelectorAll('[role="alertdialog"] button')].find((b) => /Discard/.test(b.textContent)); if (b) b.click(); return !!b;`);
      if (!discard) xdotool("key", "Escape");
      await sleep(500);
    }
  };
  // The editor's Name field, then the filter: KEYS keys each. Answers the typing's figures.
  const typingRound = async (letter) => {
    xdotool("key", "ctrl+n");
    say("ctrl+n");
    await waitFor(`const a = document.activeElement; return !!a && !!a.labels && a.labels[0]?.textContent.trim() === "Name";`, "the editor's Name field focused")
      .catch(async (e) => { say(await exec("const a = document.activeElement; return a ? a.outerHTML.slice(0, 200) : 'none';")); throw e; });
    say("typing into the editor");
    const editor = await typeTimed(letter.repeat(keys), nameValue);
    await closeEditor();
    say("the editor closed");
    await exec(`document.querySelector('${FILTER}').focus(); return true;`);
    await waitFor(`return document.activeElement === document.querySelector('${FILTER}');`, "the filter focused");
    // Until the listing shows the filter's result too: it may be filtered once the keys pause.
    const filter = await typeTimed("q".repeat(keys), `const text = document.querySelector('${FILTER}')?.value;
      return document.querySelector('main[aria-label="Browser"]')?.textContent.includes(\`matches \u201c\${text}\u201d\`) ? text : null;`);
    // Escape in the filter clears it.
    xdotool("key", "Escape");
    await waitFor(`return document.querySelector('${FILTER}').value === "";`, "the filter cleared");
    return { editor, filter };
  };

  say("the bucket is open");
  if (process.env.PAGE_SCRIPT) await exec(process.env.PAGE_SCRIPT);
  if (process.env.PAGE_STYLE) await exec(`const s = document.createElement("style"); s.textContent = arguments[0]; document.head.append(s); return true;`, [process.env.PAGE_STYLE]);
  // ---- the busy machine ---------------------------------------------------------------------
  const cores = availableParallelism();
  const loops = process.env.LOOPS === undefined ? 2 * cores : Number(process.env.LOOPS);
  stopLoops = busyLoops(loops);
  await sleep(2000);
  const loadBefore = loadavg()[0];

  // ---- the upload, with keys typed meanwhile -----------------------------------------------
  writeFileSync(env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFolders: [folder] }));
  const paths = await call("pick_upload_folders", {});
  const stored = serverObjects();
  const target = process.env.UPLOAD_BUCKET || bucket;
  if (target !== bucket) await call("create_bucket", { profileId: p.id, name: target });
  // The page's CPU per second over SECONDS.
  const rateOver = async (seconds) => {
    const c0 = cpu();
    const t0 = performance.now();
    await sleep(seconds * 1000);
    return (cpu() - c0) / ((performance.now() - t0) / 1000);
  };
  const idleRate = await rateOver(5);
  await exec(SAMPLER);
  // Once a second: the server's count, then the panel's when the page answers.
  const lag = [];
  let watching = true;
  let uploading = false;
  const watcher = (async () => {
    while (watching) {
      const t = performance.now();
      const onServer = stored();
      const shown = await exec(COMPLETED_SHOWN).catch(() => null);
      if (uploading && shown !== null && onServer < files) lag.push(onServer - shown);
      await sleep(Math.max(0, 1000 - (performance.now() - t)));
    }
  })();
  // The benchmark's own probes (the sampler's requests, the watcher's reads) cost the page CPU
  // too: measured on the idle page, with the same probes, before the upload.
  await sleep(1000);
  const probesRate = Math.max(0, (await rateOver(8)) - idleRate);
  await exec("window.__busy.answers = []; return true;");
  uploading = true;
  const u0 = { t: performance.now(), cpu: cpu() };
  await call("enqueue_uploads", { profileId: p.id, bucket: target, prefix: "", paths, conflict: "overwrite" });
  await waitUntil(() => stored() >= files * 0.15, "15% of the upload", 6000, 200);
  say("typing during the upload");
  const k0 = { t: performance.now(), cpu: cpu(), done: stored() };
  const busyTyping = await typingRound("a");
  const k1 = { t: performance.now(), cpu: cpu(), done: stored() };
  const stillRunning = stored() < files;
  say("waiting for the upload's end");
  // The end: the server has every file, then the panel shows them all.
  let engineDone = null;
  for (;;) {
    if (stored() >= files) {
      engineDone ??= { t: performance.now(), cpu: cpu() };
      if ((await exec(COMPLETED_SHOWN)) >= files) break;
    }
    if (performance.now() - u0.t > 30 * 60 * 1000) throw new Error("the upload did not end");
    await sleep(250);
  }
  const panelDone = performance.now();
  watching = false;
  await watcher;
  if (process.env.PAGE_SCRIPT) console.log("probe:", JSON.stringify(await exec("return window.__probe;")));
  const { answers } = await exec("window.__busy.stop = true; return { answers: window.__busy.answers };");
  const loadDuring = loadavg()[0];

  // ---- figures --------------------------------------------------------------------------------
  const typingWall = (k1.t - k0.t) / 1000;
  const uploadWall = (engineDone.t - u0.t) / 1000 - typingWall;
  const uploadCpu = engineDone.cpu - u0.cpu - (k1.cpu - k0.cpu);
  const uploadFiles = files - (k1.done - k0.done);
  const uploadRate = uploadCpu / uploadWall;
  const perKey = (r, rate) => (1000 * Math.max(0, r.cpu - rate * r.wall)) / keys;
  const ms = (x) => `${(1000 * x).toFixed(1)} ms`;
  console.log(`program ${binary}; ${files} files of 1-4 KiB, ${keys} keys per field; ${loops} busy loops on ${cores} cores`);
  console.log(`load average (1 min): ${loadBefore.toFixed(1)} when the upload started, ${loadDuring.toFixed(1)} when it ended`);
  console.log(`upload: ${((engineDone.t - u0.t) / 1000).toFixed(1)} s until the server had every file; the panel showed them all ${((panelDone - engineDone.t) / 1000).toFixed(1)} s later`);
  console.log(`page's answer to a request during the upload: ${spread(answers, " ms")}`);
  console.log(`panel's Completed count behind the server's: ${spread(lag, " files")}`);
  console.log(`web process during the upload (typing left out: ${typingWall.toFixed(1)} s, ${k1.done - k0.done} files): ${ms(uploadCpu / uploadFiles)} per finished file, ${ms(uploadRate)} per second`);
  const netRate = Math.max(0, uploadRate - probesRate);
  console.log(`  less the benchmark's own probes (${ms(probesRate)} per second on the idle page, which alone takes ${ms(idleRate)}): ` +
    `${ms((netRate * uploadWall) / uploadFiles)} per finished file, ${ms(netRate)} per second`);
  console.log(`keys during the upload${stillRunning ? "" : " (the upload ended while they were typed)"}: editor's Name field ${perKey(busyTyping.editor, uploadRate).toFixed(1)} ms per key (${busyTyping.editor.wall.toFixed(1)} s for ${keys} keys), ` +
    `filter ${perKey(busyTyping.filter, uploadRate).toFixed(1)} ms per key (${busyTyping.filter.wall.toFixed(1)} s)`);
  // ---- keys after the upload, the machine still loaded --------------------------------------
  say("typing after the upload");
  await sleep(3000);
  const q0 = { t: performance.now(), cpu: cpu() };
  await sleep(5000);
  const quietRate = (cpu() - q0.cpu) / ((performance.now() - q0.t) / 1000);
  const quietTyping = await typingRound("b");

  console.log(`keys after the upload (idle page ${ms(quietRate)} per second): editor's Name field ${perKey(quietTyping.editor, quietRate).toFixed(1)} ms per key (${quietTyping.editor.wall.toFixed(1)} s), ` +
    `filter ${perKey(quietTyping.filter, quietRate).toFixed(1)} ms per key (${quietTyping.filter.wall.toFixed(1)} s)`);
  if (process.env.PAGE_SCRIPT) console.log("probe after the quiet keys:", JSON.stringify(await exec("return window.__probe;")));
} finally {
  stopLoops();
  if (session) await d.wd("DELETE", `/session/${session}`).catch(() => {});
  if (d) await d.stop();
  if (wm) wm.kill();
  rmSync(work, { recursive: true, force: true });
}
