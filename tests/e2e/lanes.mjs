// The journeys run in lanes side by side. A lane is one run.mjs process with a virtual display, a
// session bus (with its own Secret Service when the services are up: the program's single
// instance and its keys are per bus) and a program of its own; the S3 test server and moto of
// the run are shared, each journey file using buckets of its own.
//
// The plain journey files form one queue: the main lane (the core journeys of run.mjs first and
// last) and the other lanes take the next file as they finish one, so the lanes end together
// whatever each file takes. The real-input files (journeys/real-input/, under a window manager)
// run in one lane of their own, in name order. A journey file says how it runs with `export const lane = ...`:
//   (none)   in the queue, after the files of its lane before it
//   "own"    in a lane of its own: its own display and a program started for it alone
//   "alone"  after every other lane has ended, with nothing beside it
// OSTREL_E2E_LANES: how many lanes run at once (default 3; 1 runs them one after another).
// Each lane's output is printed whole when it ends; the last line sums them all.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

export const SCREEN = { width: 1920, height: 1080 };
const LANE_LIMIT_MS = 30 * 60 * 1000;

// CPU seconds of this process and of its children it has waited for (from /proc/self/stat).
export function cpuSeconds() {
  const s = readFileSync("/proc/self/stat", "utf8");
  const f = s.slice(s.lastIndexOf(")") + 2).split(" ");
  return (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / 100;
}

// The journey files of a folder that OSTREL_E2E_ONLY selects (all without it), in name order.
export function journeyFiles(dir, { realInput = false } = {}) {
  if (!existsSync(dir)) return [];
  const only = process.env.OSTREL_E2E_ONLY;
  return readdirSync(dir)
    .filter((f) => f.endsWith(".mjs"))
    .filter((f) => !only || f.includes(only) || (realInput && "real-input".includes(only)))
    .sort();
}

// A lane's side of its queue: the files it may take, each taken by the first lane that claims it.
export function laneQueue() {
  const dir = process.env.OSTREL_E2E_QUEUE;
  const files = (process.env.OSTREL_E2E_FILES || "").split("\n").filter(Boolean);
  const claim = (f) => {
    try {
      mkdirSync(join(dir, f));
      return true;
    } catch (e) {
      if (e.code === "EEXIST") return false;
      throw e;
    }
  };
  let next = 0;
  return {
    // The next file no other lane has taken, or null when none is left.
    take() {
      while (next < files.length) {
        const f = files[next++];
        if (claim(f)) return f;
      }
      return null;
    },
  };
}

// Starts Xvfb on a display number it picks itself; answers { display, stop }.
function startDisplay() {
  return new Promise((resolve, reject) => {
    // Auto-repeat off (-r): a key that a starved xdotool holds down past the repeat delay would
    // otherwise arrive twice or more.
    const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${SCREEN.width}x${SCREEN.height}x24`, "-noreset", "-r", "-nolisten", "tcp"],
      { stdio: ["ignore", "ignore", "pipe", "pipe"] });
    let number = "";
    let err = "";
    x.stderr.on("data", (d) => { err = (err + d).slice(-2000); });
    x.stdio[3].on("data", (d) => {
      number += d;
      if (number.includes("\n")) {
        const gone = new Promise((r) => x.once("exit", r));
        resolve({
          pid: x.pid,
          display: `:${number.trim()}`,
          stop: async () => {
            if (x.exitCode === null && x.signalCode === null) x.kill("SIGTERM");
            await gone;
          },
        });
      }
    });
    x.once("error", (e) => reject(new Error(`Xvfb did not start: ${e.message}`)));
    x.once("exit", (code, signal) => reject(new Error(`Xvfb ended (status ${code}, signal ${signal}): ${err.trim()}`)));
  });
}

export async function runLanes({ here, root, runner }) {
  const started = Date.now();
  const services = process.env.OSTREL_E2E_SERVICES === "1" && !!process.env.S3_TEST_ENDPOINT && !!process.env.MOTO_ENDPOINT;
  const width = Math.max(1, Number(process.env.OSTREL_E2E_LANES || 3));
  const queues = mkdtempSync(join(tmpdir(), "ostrel-e2e-lanes-"));

  const placed = async (dir, realInput) => {
    const out = { queue: [], own: [], alone: [] };
    for (const f of journeyFiles(dir, { realInput })) {
      const mod = await import(pathToFileURL(join(dir, f)).href);
      const lane = mod.lane === "own" || mod.lane === "alone" ? mod.lane : "queue";
      out[lane].push(f);
    }
    return out;
  };
  const plain = await placed(join(here, "journeys"), false);
  const real = process.env.OSTREL_E2E_REAL_INPUT === "0" ? { queue: [], own: [], alone: [] }
    : await placed(join(here, "journeys", "real-input"), true);

  // A lane: its name, its mode, the files it may take from its queue folder, and whether it runs
  // the core journeys.
  const lane = (name, mode, queue, files, core = false) => ({ name, mode, queue, files, core });
  const queueDir = (name) => {
    const d = join(queues, name);
    mkdirSync(d, { recursive: true });
    return d;
  };
  const plainQueue = queueDir("plain");
  const realQueue = queueDir("real-input");
  const together = [lane("main", "plain", plainQueue, plain.queue, true)];
  if (real.queue.length) together.push(lane("real input", "real-input", realQueue, real.queue));
  for (const f of real.own) together.push(lane(`real input: ${f}`, "real-input", queueDir(`own-${f}`), [f]));
  for (const f of plain.own) together.push(lane(f, "plain", queueDir(`own-${f}`), [f]));
  for (let i = 2; i <= width; i++) together.push(lane(`plain ${i}`, "plain", plainQueue, plain.queue));
  const after = [];
  if (plain.alone.length) after.push(lane("alone", "plain", queueDir("alone"), plain.alone));
  if (real.alone.length) after.push(lane("real input alone", "real-input", queueDir("real-input-alone"), real.alone));

  let passes = 0;
  let failures = 0;
  const running = new Set();
  const displays = new Set();
  const stopAll = () => {
    for (const p of [...running].map((r) => -r.pid).concat([...displays].map((d) => d.pid))) {
      try {
        process.kill(p, "SIGTERM");
      } catch {
        // ended meanwhile
      }
    }
  };
  process.once("SIGTERM", () => { stopAll(); process.exit(143); });
  process.once("SIGINT", () => { stopAll(); process.exit(130); });

  // Another lane of a queue is worth its program's start only while the queue holds more files
  // than lanes are already taking from it.
  const onQueue = new Map();
  const worthStarting = (l) =>
    l.files.filter((f) => !existsSync(join(l.queue, f))).length > (onQueue.get(l.queue) || 0);
  const runLane = async (l) => {
    const t0 = Date.now();
    let out = "";
    let status = null;
    let signal = null;
    let display;
    try {
      display = await startDisplay();
      displays.add(display);
      const env = {
        ...process.env,
        DISPLAY: display.display,
        OSTREL_E2E_INNER: "1",
        OSTREL_E2E_LANE: l.name,
        OSTREL_E2E_MODE: l.mode,
        OSTREL_E2E_QUEUE: l.queue,
        OSTREL_E2E_FILES: l.files.join("\n"),
        OSTREL_E2E_CORE: l.core ? "1" : "",
      };
      delete env.XAUTHORITY;
      const cmd = services
        ? [join(root, "scripts/with-services.sh"), "--own-bus", process.execPath, runner]
        : ["dbus-run-session", "--", process.execPath, runner];
      const child = spawn(cmd[0], cmd.slice(1), { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
      running.add(child);
      child.stdout.on("data", (d) => { out += d; });
      child.stderr.on("data", (d) => { out += d; });
      const limit = setTimeout(() => {
        out += `\nFAIL lane ${l.name}: still running after ${LANE_LIMIT_MS / 60000} min, stopped\n`;
        try {
          process.kill(-child.pid, "SIGTERM");
        } catch {
          // ended meanwhile
        }
      }, LANE_LIMIT_MS);
      [status, signal] = await new Promise((r) => child.once("close", (code, sig) => r([code, sig])));
      clearTimeout(limit);
      running.delete(child);
    } catch (e) {
      out += `FAIL lane ${l.name}: ${e && e.message ? e.message : e}\n`;
    } finally {
      if (display) {
        await display.stop();
        displays.delete(display);
      }
    }
    const m = [...out.matchAll(/^(\d+) passed, (\d+) failed$/gm)].pop();
    let p = 0;
    let f = 1;
    if (m) {
      p = Number(m[1]);
      f = Number(m[2]) + (status === 0 || Number(m[2]) > 0 ? 0 : 1);
    } else {
      out += `FAIL lane ${l.name} ended without a summary (status ${status}, signal ${signal})\n`;
    }
    passes += p;
    failures += f;
    const seconds = Math.round((Date.now() - t0) / 1000);
    // The lane's own summary becomes a line of its own: the last line is the sum of all lanes.
    process.stdout.write(`---- lane ${l.name} (${seconds} s)\n` +
      out.replace(/^(\d+) passed, (\d+) failed$/gm, `     lane ${l.name}: $1 passed, $2 failed`) + "\n");
  };

  // Up to `width` lanes at once, in the order above; a queue's further lane starts only while that
  // queue has files left.
  const todo = [...together];
  await new Promise((resolve) => {
    let active = 0;
    const next = () => {
      while (active < width && todo.length) {
        const l = todo.shift();
        if (!l.core && !worthStarting(l)) continue;
        active++;
        onQueue.set(l.queue, (onQueue.get(l.queue) || 0) + 1);
        runLane(l).finally(() => {
          active--;
          onQueue.set(l.queue, onQueue.get(l.queue) - 1);
          next();
        });
      }
      if (active === 0 && todo.length === 0) resolve();
    };
    next();
  });
  for (const l of after) await runLane(l);
  rmSync(queues, { recursive: true, force: true });
  console.log(`     journeys: ${Math.round((Date.now() - started) / 1000)} s, ${cpuSeconds().toFixed(0)} CPU-s`);
  console.log(`${passes} passed, ${failures} failed`);
  return failures === 0 ? 0 : 1;
}
