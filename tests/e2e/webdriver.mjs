// What the journeys' runner and the window benchmarks (bench/*.mjs) share: finding the built
// program, a private environment for it, WebKitWebDriver and its sessions, and reading the
// program's process tree from /proc.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

// OSTREL_BINARY, else the first of ROOT/DIR/ostrel that exists.
export function findBinary(root, dirs = ["build-shell", "build"]) {
  if (process.env.OSTREL_BINARY) return resolve(process.env.OSTREL_BINARY);
  for (const d of dirs) {
    const p = join(root, d, "ostrel");
    if (existsSync(p)) return p;
  }
  throw new Error(`the program is not built: set OSTREL_BINARY or build ${dirs[0]}/ostrel`);
}

// The environment of a program with its own HOME, XDG folders and AWS files below DIR (made
// here): no AWS_* variable inherited, the instance metadata service off. EXTRA is added last.
export function privateEnv(dir, extra = {}) {
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith("AWS_") || k.startsWith("LC_")) delete env[k];
  Object.assign(env, {
    HOME: join(dir, "home"),
    XDG_DATA_HOME: join(dir, "data"),
    XDG_CACHE_HOME: join(dir, "cache"),
    XDG_CONFIG_HOME: join(dir, "config"),
    AWS_CONFIG_FILE: join(dir, "aws-config"),
    AWS_SHARED_CREDENTIALS_FILE: join(dir, "aws-credentials"),
    AWS_EC2_METADATA_DISABLED: "true",
    // One locale for every run, the plain one a bare session has: texts, numbers and sort orders
    // do not depend on the machine's.
    LANG: "C.UTF-8",
    NO_AT_BRIDGE: "1",
    // The program makes itself not dumpable, which keeps /proc/PID/exe and smaps_rollup (read by
    // the journeys and the benches) from a reader of the same user that is not root.
    ...(process.getuid() === 0 ? {} : { OSTREL_ALLOW_CORE_DUMPS: "1" }),
    ...extra,
  });
  for (const k of ["HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"]) mkdirSync(env[k], { recursive: true });
  return env;
}

const screenshotPath = /^\/session\/([^/]+)\/(?:element\/[^/]+\/)?screenshot$/;
const nudgeScript = `const d = document.createElement("div");
  d.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:transparent";
  document.documentElement.appendChild(d);
  requestAnimationFrame(() => requestAnimationFrame(() => d.remove()));
  return true;`;

// The window manager OSTREL_E2E_WM (default openbox) on ENV's display, when it is installed
// (the benchmarks run without one otherwise): its process, or null.
export async function startWindowManager(env) {
  const name = process.env.OSTREL_E2E_WM || "openbox";
  if (spawnSync("sh", ["-c", `command -v ${name}`]).status !== 0) return null;
  const wm = spawn(name, [], { env, stdio: "ignore" });
  await sleep(500);
  return wm;
}

// Starts WebKitWebDriver with ENV on a random port from PORTS and waits until it answers.
// STDOUT: what becomes of the driver's output ("ignore" or "inherit"; its errors are shown).
export async function startDriver(env, { ports = [4444, 1000], stdout = "ignore" } = {}) {
  const port = ports[0] + Math.floor(Math.random() * ports[1]);
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", stdout, "inherit"] });
  const base = `http://127.0.0.1:${port}`;
  const wdCall = async (method, path, body) => {
    const res = await fetch(base + path, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  // Drawn without GL compositing (software GL), WebKit's web process answers WebDriver's
  // screenshot only after it draws its next frame, and a page that does not change draws none: the
  // screenshot would wait for ever. While one is pending, a transparent pixel is added to the page
  // and taken away again, so a frame is drawn with the page's pixels as they were.
  const wd = async (method, path, body) => {
    const shot = method === "GET" ? screenshotPath.exec(path) : null;
    if (!shot) return wdCall(method, path, body);
    let pending = true;
    const answer = wdCall(method, path, body).finally(() => {
      pending = false;
    });
    (async () => {
      while (pending) {
        await sleep(200);
        if (pending) await wdCall("POST", `/session/${shot[1]}/execute/sync`, { script: nudgeScript, args: [] }).catch(() => {});
      }
    })();
    return answer;
  };
  const exec = (id, script, args = []) => wd("POST", `/session/${id}/execute/sync`, { script, args });
  // Runs an async function body in the page; answers {ok} or {err}.
  const execAsync = (id, body, args = []) =>
    wd("POST", `/session/${id}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        (async () => { ${body} })().then((ok) => done({ ok }), (err) => done({ err }));`,
      args,
    });
  // Invokes a command through the page's bridge; answers the result or throws the rejection.
  const call = async (id, cmd, args) => {
    const r = await execAsync(id, "return await window.ostrelBridge.invoke(arguments[0], arguments[1]);", [cmd, args]);
    if (!("ok" in r)) throw new Error(`${cmd}: ${JSON.stringify(r.err)}`);
    return r.ok;
  };
  // A session that starts BINARY with --automation; answers its id once the page has its bridge.
  const newSession = async (binary, tries = 300) => {
    const v = await wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } },
    });
    await waitFor(() => exec(v.sessionId, "return document.readyState === 'complete' && !!window.ostrelBridge;"),
      "the page to load", tries);
    return v.sessionId;
  };
  const stop = async () => {
    if (driver.pid === undefined || driver.exitCode !== null || driver.signalCode !== null) return;
    const gone = new Promise((r) => driver.once("exit", r));
    driver.kill("SIGTERM");
    await gone;
  };
  // Up to 30 s: a loaded machine may take that long to start it. A driver that never answers is
  // stopped before the failure is thrown, or it would keep the caller from exiting.
  for (let i = 0; ; i++) {
    try {
      await fetch(base + "/status");
      break;
    } catch {
      if (i >= 600 || driver.exitCode !== null || driver.signalCode !== null) {
        await stop();
        throw new Error("WebKitWebDriver did not start");
      }
      await sleep(50);
    }
  }
  return { driver, base, wd, exec, execAsync, call, newSession, stop };
}

// Calls PROBE every DELAY ms until it answers something truthy (a rejection counts as not yet);
// answers that, or throws "timed out: WHAT" after TRIES calls.
export async function waitFor(probe, what, tries = 300, delay = 100) {
  for (let i = 0; i < tries; i++) {
    const v = await Promise.resolve().then(probe).catch(() => null);
    if (v) return v;
    await sleep(delay);
  }
  throw new Error(`timed out: ${what}`);
}

// ---- processes ---------------------------------------------------------------------------------

export const clockTick = 100; // USER_HZ on Linux

// Fields of /proc/PID/stat: the command name, the parent, CPU seconds used (user + system), those
// of its children it has waited for (`reaped`) and the start time in clock ticks after boot.
// Throws when the process is gone.
export function statOf(pid) {
  const s = readFileSync(`/proc/${pid}/stat`, "utf8");
  const rest = s.slice(s.lastIndexOf(")") + 2).split(" ");
  return {
    comm: s.slice(s.indexOf("(") + 1, s.lastIndexOf(")")),
    ppid: Number(rest[1]),
    cpu: (Number(rest[11]) + Number(rest[12])) / clockTick,
    reaped: (Number(rest[13]) + Number(rest[14])) / clockTick,
    start: Number(rest[19]),
  };
}

export const exeOf = (pid) => readlinkSync(`/proc/${pid}/exe`);

// The pids of PID's children (of any of its threads).
export function children(pid) {
  const out = [];
  try {
    for (const t of readdirSync(`/proc/${pid}/task`)) {
      try {
        const c = readFileSync(`/proc/${pid}/task/${t}/children`, "utf8").trim();
        if (c) out.push(...c.split(/\s+/).map(Number));
      } catch {
        // the thread ended meanwhile
      }
    }
  } catch {
    // the process ended meanwhile
  }
  return out;
}

// The pids of PID's children, their children and so on.
export function descendants(pid) {
  const out = [];
  const todo = [pid];
  while (todo.length) {
    for (const c of children(todo.pop())) {
      out.push(c);
      todo.push(c);
    }
  }
  return out;
}

// The web processes below PID (one per page), those still running.
export function webProcessesOf(pid) {
  return descendants(pid).filter((c) => {
    try {
      return statOf(c).comm.startsWith("WebKitWebProc");
    } catch {
      return false;
    }
  });
}

// The program the driver started: its child whose command name starts with NAME.
export function programOf(driver, name = "ostrel") {
  return children(driver.pid).find((p) => {
    try {
      return statOf(p).comm.startsWith(name);
    } catch {
      return false;
    }
  });
}

// Starts COUNT busy loops (default one per core this process may run on; they inherit its
// affinity); answers a function that stops them.
export function busyLoops(count = availableParallelism()) {
  const loops = Array.from({ length: count }, () => spawn("sh", ["-c", "while :; do :; done"], { stdio: "ignore" }));
  return () => { for (const p of loops) p.kill("SIGKILL"); };
}

// How many of the cores this process may run on were idle over the next MS (their idle time
// summed, rounded): what busy loops need to keep them all busy beside what already runs there.
export async function idleCores(ms = 300) {
  const allowed = new Set();
  const list = /^Cpus_allowed_list:\s*(.*)$/m.exec(readFileSync("/proc/self/status", "utf8"));
  for (const part of (list ? list[1] : "").split(",").filter(Boolean)) {
    const [a, b = a] = part.split("-").map(Number);
    for (let c = a; c <= b; c++) allowed.add(c);
  }
  const sample = () => {
    const out = new Map();
    for (const line of readFileSync("/proc/stat", "utf8").split("\n")) {
      const m = /^cpu(\d+)\s+(.*)$/.exec(line);
      if (!m || !allowed.has(Number(m[1]))) continue;
      const f = m[2].trim().split(/\s+/).map(Number);
      out.set(m[1], { idle: f[3] + f[4], total: f.slice(0, 8).reduce((x, y) => x + y, 0) });
    }
    return out;
  };
  const before = sample();
  await sleep(ms);
  let idle = 0;
  for (const [cpu, a] of sample()) {
    const b = before.get(cpu);
    if (b && a.total > b.total) idle += (a.idle - b.idle) / (a.total - b.total);
  }
  return allowed.size ? Math.round(idle) : availableParallelism();
}

// Runs FN with every core this process may run on kept busy, by busy loops on those that were
// idle (beside a build, a loop on every core took as much CPU as the compiler and starved the
// typing tool), and stops them when FN ends: a journey loads the machine only for the stretch it
// means to load, not through its set-up.
export async function whileBusy(fn) {
  const stop = busyLoops(await idleCores());
  try {
    return await fn();
  } finally {
    stop();
  }
}

// Every process on the machine: { pid, ppid, comm }.
export function allProcesses() {
  const out = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const { comm, ppid } = statOf(d);
      out.push({ pid: Number(d), ppid, comm });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// Adds a connection "Local S3" to the local S3 test server, makes `bucket` there, opens the
// transfer panel and the bucket's listing in a freshly loaded page; answers the new profile.
// `h` holds the session's call, exec and waitFor.
export async function openLocalBucket({ call, exec, waitFor }, bucket) {
  const p = await call("create_profile", {
    input: { name: "Local S3", region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT,
             auth: { type: "static" }, pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: bucket },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  await call("create_bucket", { profileId: p.id, name: bucket });
  const settings = await call("get_settings", {});
  await call("update_settings", { settings: { ...settings, ui: { ...settings.ui, transferPanelOpen: true } } });
  await exec("location.reload(); return true;");
  await new Promise((r) => setTimeout(r, 300));
  const sidebarButton = `[...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Local S3"))`;
  await waitFor(`return !!${sidebarButton};`, "the connection in the sidebar");
  await exec(`${sidebarButton}.click(); return true;`);
  await waitFor(`return !!document.querySelector('[role="grid"][aria-label^="Contents of "]');`, "the bucket's listing");
  return p;
}
