// Start-up and idle memory of the real program: starts it cold RUNS times (a fresh copy of a
// private HOME and XDG folders that already hold two connections) through WebKitWebDriver, as the
// journeys do, and prints the median (and range) of each step counted from the process start:
//   window mapped, navigation start, script evaluated, first command answered, connections drawn
// then the proportional set size (PSS, /proc/<pid>/smaps_rollup) of the program and its web view
// processes once the page has settled. Then RUNS cold starts with a third connection to a folder of
// 10,000 objects (served by the scripted server), opened as soon as the connections are drawn: the
// folder's first rows drawn and its last row drawn (scrolled page by page to the end).
//
// Run by bench/startup.sh (inside a virtual display and a session bus with a keyring).
//   node bench/startup.mjs [RUNS]     (OSTREL_BINARY: the program; default build-shell/ostrel)
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { lastKey, manyButton, manyGrid, manyKeys, startManyObjects } from "./many_objects.mjs";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { btimeErrorMs, spawnCheck, startedAtMs } from "./proc_clock.mjs";
import { descendants, findBinary, privateEnv, programOf, startDriver, statOf, waitFor } from "../tests/e2e/webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "..");
const runs = Math.max(1, Number(process.argv[2] || 5));
const settleMs = Number(process.env.OSTREL_STARTUP_SETTLE_MS || 3000);

// OSTREL_BINARIES (paths separated by spaces) compares builds: their cold starts take turns, run
// by run, and each build's figures are printed apart. OSTREL_STARTUP_MANY=0 skips the folder of
// 10,000 objects (run with the first build only).
const binaries = (process.env.OSTREL_BINARIES || "").split(/\s+/).filter(Boolean).map((b) => resolve(b));
if (!binaries.length) binaries.push(findBinary(root));
let binary = binaries[0];
const withMany = process.env.OSTREL_STARTUP_MANY !== "0";
// OSTREL_STARTUP_BARE: a bare WebKitGTK window (bench/bare/bare_window.cpp, built by bench/startup.sh)
// started cold after each start of the program, in the same run: the floor its first paint is
// given against.
const bare = process.env.OSTREL_STARTUP_BARE ? resolve(process.env.OSTREL_STARTUP_BARE) : null;
const bareSamples = [];
const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
console.log(`load average at the start: ${loadAverage()}`);
const work = mkdtempSync(join(tmpdir(), "ostrel-startup-"));

const folderEnv = (dir) =>
  privateEnv(dir, { LIBGL_ALWAYS_SOFTWARE: "1", OSTREL_STARTUP_TRACE: join(dir, "trace.txt") });

// ---- processes ---------------------------------------------------------------------------------

// The clock every figure is counted from, checked against spawns of this process's own.
{
  const d = (await spawnCheck(10)).sort((a, b) => a - b);
  const mid = (d[4] + d[5]) / 2;
  console.log(`clock: process start read from /proc minus the spawn, 10 spawns: median ${mid.toFixed(1)} ms (${d[0].toFixed(1)} to ${d[9].toFixed(1)}); btime would be ${btimeErrorMs().toFixed(0)} ms early`);
  if (Math.abs(mid) > 30) throw new Error("the process start read from /proc is off by more than 30 ms");
}

// PSS shares each shared page among every process mapping it (other programs' web processes
// too), so the private part (USS) is kept beside it.
function pssKiB(pid, field = "Pss") {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    if (field === "Pss") return Number(/^Pss:\s+(\d+) kB/m.exec(text)?.[1] ?? 0);
    return Number(/^Private_Clean:\s+(\d+) kB/m.exec(text)?.[1] ?? 0) + Number(/^Private_Dirty:\s+(\d+) kB/m.exec(text)?.[1] ?? 0);
  } catch {
    return 0;
  }
}
const kind = (name) => (/WebKitWebProces/.test(name) ? "web" : /WebKitNetworkPr/.test(name) ? "network" : "other");
// CPU milliseconds (user + system) the program and its descendants have used, by process kind.
function cpuMs(programPid) {
  const by = { program: statOf(programPid).cpu * 1000 };
  for (const p of descendants(programPid)) {
    try {
      const st = statOf(p);
      by[kind(st.comm)] = (by[kind(st.comm)] || 0) + st.cpu * 1000;
    } catch {}
  }
  return by;
}
// PSS of the program and each of its descendants, summed by process name.
function memory(programPid, field = "Pss") {
  const by = { program: pssKiB(programPid, field) };
  for (const p of descendants(programPid)) {
    let name;
    try {
      name = statOf(p).comm;
    } catch {
      continue;
    }
    const key = kind(name);
    by[key] = (by[key] || 0) + pssKiB(p, field);
  }
  return by;
}

// ---- WebDriver ---------------------------------------------------------------------------------

async function withProgram(env, fn) {
  const d = await startDriver(env, { ports: [4444, 2000] });
  let id;
  let program;
  try {
    const v = await d.wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } },
    });
    id = v.sessionId;
    const exec = (script, args = []) => d.exec(id, script, args);
    const execAsync = (body, args = []) => d.execAsync(id, body, args);
    // The process named as the binary (the kernel keeps 15 characters of the name).
    program = programOf(d.driver, basename(binary).slice(0, 15));
    return await fn({ exec, execAsync, program });
  } finally {
    if (id) await d.wd("DELETE", `/session/${id}`).catch(() => {});
    // The program ends with its session; its web processes with it.
    const gone = () => !existsSync(`/proc/${program}`);
    for (let i = 0; program && i < 200 && !gone(); i++) await sleep(25);
    if (program && !gone()) process.kill(program, "SIGTERM");
    for (let i = 0; program && i < 200 && !gone(); i++) await sleep(25);
    await d.stop();
    await sleep(200);
  }
}

const waitForScript = (exec, script, what) => waitFor(() => exec(script), what, 400, 25);

// ---- the runs ----------------------------------------------------------------------------------

// A template folder DIR holding the connections PROFILES (create_profile arguments), made
// through the program's own commands; cold: no web or shader caches from that run.
async function makeTemplate(dir, profiles) {
  await withProgram(folderEnv(dir), async ({ exec, execAsync }) => {
    await waitForScript(exec, "return document.readyState === 'complete' && !!window.ostrelBridge;", "the page");
    for (const args of profiles) {
      const r = await execAsync(`return await window.ostrelBridge.invoke("create_profile", arguments[0]);`, [args]);
      if (!r.ok) throw new Error(`create_profile: ${JSON.stringify(r)}`);
    }
  });
  await sleep(500);
  rmSync(join(dir, "trace.txt"), { force: true });
  for (let i = 0; i < 20; i++) {
    try {
      rmSync(join(dir, "cache"), { recursive: true, force: true });
      break;
    } catch {
      await sleep(250);
    }
  }
}

const template = join(work, "template");
const connection = (name, auth) => ({
  input: { name, region: "us-east-1", endpoint: "https://127.0.0.1:9", auth, defaultBucket: null, defaultPrefix: null, groupId: null, color: null },
  credentials: null,
});
const twoConnections = [
  connection("Bench S3", { type: "default-chain" }),
  connection("Bench archive", { type: "aws-cli-profile", profileName: "archive" }),
];
await makeTemplate(template, twoConnections);

const steps = [
  ["window mapped", "window-mapped"],
  ["navigation start", "navigation"],
  ["script evaluated", "ostrel:script-start"],
  ["first command answered", "ostrel:first-answer"],
  ["connections drawn", "ostrel:connections-drawn"],
];
const extra = [
  ["main() entered", "main"],
  ["GTK ready", "gtk-ready"],
  ["application activated", "activate"],
  ["web view created", "view-created"],
  ["store/keyring set-up start", "setup-start"],
  ["store/keyring set-up done", "setup-done"],
  ["page load requested", "load-requested"],
  ["page committed", "load-committed"],
  ["page received", "page received"],
  ["first contentful paint", "first-contentful-paint"],
];
// Folders of finished runs, removed at the end (their web processes may still be writing caches).
const finished = [];
const removeLater = (d) => finished.push(d);
const samplesOf = binaries.map(() => []);
for (let i = 0; i < runs * binaries.length; i++) {
  const which = i % binaries.length;
  binary = binaries[which];
  const samples = samplesOf[which];
  const dir = join(work, `run-${i}`);
  cpSync(template, dir, { recursive: true });
  const env = folderEnv(dir);
  const sample = await withProgram(env, async ({ exec, program }) => {
    const marks = await waitForScript(
      exec,
      `const m = performance.getEntriesByName("ostrel:connections-drawn");
       if (!m.length) return null;
       const out = { navigation: 0 };
       for (const e of performance.getEntriesByType("mark")) out[e.name] = e.startTime;
       for (const e of performance.getEntriesByType("paint")) out[e.name] = e.startTime;
       const nav = performance.getEntriesByType("navigation")[0];
       if (nav) out["page received"] = nav.responseEnd;
       return { origin: performance.timeOrigin, out };`,
      "the connections in the sidebar",
    );
    const cpu = cpuMs(program);
    const t0 = startedAtMs(program);
    const at = {};
    for (const [k, v] of Object.entries(marks.out)) at[k] = marks.origin + v - t0;
    for (const line of readFileSync(env.OSTREL_STARTUP_TRACE, "utf8").trim().split("\n")) {
      const [label, us] = line.split(" ");
      if (!(label in at)) at[label] = Number(us) / 1000 - t0;
    }
    at.cpu = cpu;
    await sleep(settleMs);
    at.memory = memory(program);
    at.uss = memory(program, "Private");
    return at;
  });
  samples.push(sample);
  removeLater(dir);
  console.error(`run ${i + 1}/${runs * binaries.length} (${binary}): connections drawn at ${sample["ostrel:connections-drawn"].toFixed(0)} ms, load ${loadAverage()}`);
  if (bare && which === 0) {
    binary = bare;
    const bareDir = join(work, `bare-${i}`);
    for (const d of ["home", "data", "cache", "config"]) mkdirSync(join(bareDir, d), { recursive: true });
    const bareEnv = folderEnv(bareDir);
    const drawn = await withProgram(bareEnv, async ({ exec, program }) => {
      const marks = await waitForScript(
        exec,
        `const m = performance.getEntriesByName("bare:drawn");
         if (!m.length) return null;
         const p = performance.getEntriesByName("first-contentful-paint");
         return { origin: performance.timeOrigin, drawn: m[0].startTime, fcp: p.length ? p[0].startTime : null };`,
        "the bare page drawn",
      );
      const t0 = startedAtMs(program);
      return { drawn: marks.origin + marks.drawn - t0, fcp: marks.fcp == null ? NaN : marks.origin + marks.fcp - t0, cpu: cpuMs(program) };
    });
    bareSamples.push({ ...drawn, ratio: sample["ostrel:connections-drawn"] / drawn.drawn });
    removeLater(bareDir);
    console.error(`  bare window drawn at ${drawn.drawn.toFixed(0)} ms, load ${loadAverage()}`);
  }
}
binary = binaries[0];

// ---- a folder of 10,000 objects, opened right after start ---------------------------------------

const many = withMany ? await startManyObjects(work) : null;
const manyTemplate = join(work, "template-many");
if (many) await makeTemplate(manyTemplate, [...twoConnections, many.profile]);
const manySamples = [];
try {
  for (let i = 0; many && i < runs; i++) {
    const dir = join(work, `many-${i}`);
    cpSync(manyTemplate, dir, { recursive: true });
    const sample = await withProgram(folderEnv(dir), async ({ exec, program }) => {
      const t0 = startedAtMs(program);
      // Opened as soon as its button is there; times are the page's own clock.
      const clicked = await waitFor(
        () => exec(`const b = ${manyButton}; if (!b) return null; b.click(); return performance.timeOrigin + performance.now();`),
        "the folder's connection in the sidebar", 2000, 10,
      );
      const first = await waitFor(
        () => exec(`const g = document.querySelector('${manyGrid}');
          return g && g.querySelector('[role="row"] [role="gridcell"]') ? performance.timeOrigin + performance.now() : null;`),
        "the folder's first rows", 2000, 10,
      );
      const tScroll = Date.now();
      const last = await waitFor(
        async () => {
          if (Date.now() - tScroll > 180000) throw new Error("the folder did not reach its last row in 3 minutes");
          return exec(`const g = document.querySelector('${manyGrid}');
            const s = g && g.querySelector('.overflow-y-auto');
            if (!s) return null;
            const seen = [...g.querySelectorAll('[role="row"] [role="gridcell"]')].some((c) => c.textContent === arguments[0]);
            if (seen) return performance.timeOrigin + performance.now();
            s.scrollTop = s.scrollHeight;
            return null;`, [lastKey]);
        },
        "the folder's last row", 1000000, 10,
      );
      return { clicked: clicked - t0, first: first - t0, last: last - t0, openFirst: first - clicked, openLast: last - clicked };
    });
    manySamples.push(sample);
    removeLater(dir);
    console.error(`run ${i + 1}/${runs} with ${manyKeys} objects: first rows at ${sample.first.toFixed(0)} ms, last row at ${sample.last.toFixed(0)} ms`);
  }
} finally {
  many?.stop();
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};
const row = (label, xs, unit, digits = 0) => {
  const v = xs.filter((x) => Number.isFinite(x));
  if (!v.length) return console.log(`${label.padEnd(34)} (not seen)`);
  console.log(
    `${label.padEnd(34)} ${median(v).toFixed(digits).padStart(7)} ${unit}  (${Math.min(...v).toFixed(digits)}-${Math.max(...v).toFixed(digits)})`,
  );
};
console.log(`load average at the end: ${loadAverage()}`);
for (const [which, samples] of samplesOf.entries()) {
  if (binaries.length > 1) console.log(`---- ${binaries[which]}`);
  console.log(`start-up, cold, ${runs} runs, ms after the process started: median (range)`);
  for (const [label, key] of steps) row(label, samples.map((s) => s[key]), "ms");
  const painted = samples.map((s) => s["ostrel:connections-drawn"]).filter((x) => Number.isFinite(x));
  if (painted.length) {
    const m = median(painted);
    console.log(`first paint, the connections drawn (goal <= 1000 ms): ${m.toFixed(0)} ms (${Math.min(...painted).toFixed(0)}-${Math.max(...painted).toFixed(0)}): ${m <= 1000 ? "met" : "not met"}`);
  }
  console.log("in between:");
  for (const [label, key] of extra) row(`  ${label}`, samples.map((s) => s[key]), "ms");
  console.log("CPU used by the time the connections were drawn (user + system): median (range)");
  for (const k of ["program", "web", "network", "other"]) row(`  ${k}`, samples.map((s) => s.cpu[k] ?? 0), "ms");
  row("  sum", samples.map((s) => Object.values(s.cpu).reduce((a, b) => a + b, 0)), "ms");
  console.log(`memory, PSS ${settleMs / 1000} s after the connections were drawn: median (range)`);
  for (const k of ["program", "web", "network", "other"]) {
    row(`  ${k}`, samples.map((s) => (s.memory[k] ?? 0) / 1024), "MiB", 1);
  }
  row(
    "  sum",
    samples.map((s) => Object.values(s.memory).reduce((a, b) => a + b, 0) / 1024),
    "MiB",
    1,
  );
  console.log(`memory, private (USS) ${settleMs / 1000} s after the connections were drawn: median (range)`);
  for (const k of ["program", "web", "network", "other"]) row(`  ${k}`, samples.map((s) => (s.uss[k] ?? 0) / 1024), "MiB", 1);
  row("  sum", samples.map((s) => Object.values(s.uss).reduce((a, b) => a + b, 0) / 1024), "MiB", 1);
}
if (bareSamples.length) {
  console.log(`a bare WebKitGTK window (same context settings and sandbox, a static page), cold after each start of ${binaries[0]}: median (range)`);
  row("  first frame of the page", bareSamples.map((s) => s.drawn), "ms after the process started");
  row("  first contentful paint", bareSamples.map((s) => s.fcp), "ms after the process started");
  row("  CPU by then, all processes", bareSamples.map((s) => Object.values(s.cpu).reduce((a, b) => a + b, 0)), "ms");
  row("  first paint against it", bareSamples.map((s) => s.ratio), "x (each start over the bare start after it)", 2);
}
if (many) {
  console.log(`a folder of ${manyKeys.toLocaleString("en")} objects opened when the connections are drawn, cold, ${runs} runs: median (range)`);
  row("  connection clicked", manySamples.map((s) => s.clicked), "ms after the process started");
  row("  first rows drawn", manySamples.map((s) => s.first), "ms after the process started");
  row("  last row drawn", manySamples.map((s) => s.last), "ms after the process started");
  row("  first rows drawn", manySamples.map((s) => s.openFirst), "ms after the click");
  row("  last row drawn", manySamples.map((s) => s.openLast), "ms after the click (scrolled page by page)");
}
await sleep(1000);
try {
  rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
} catch (e) {
  console.error(`startup: could not remove ${work}: ${e.message}`);
}
