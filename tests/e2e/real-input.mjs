// Journeys with real X input under a window manager: the program's window is managed by a real
// window manager (OSTREL_E2E_WM, default openbox) on the display, and journeys/real-input/*.mjs
// press, type and drag with xdotool at the screen position of the page's elements, so every
// press goes through the X server and the window manager as a user's does. WebDriver only reads
// the page (element rectangles, state) and writes nothing into it.
import { spawn, spawnSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { SCREEN } from "./lanes.mjs";

function xdotool(env, ...args) {
  const t0 = Date.now();
  const r = spawnSync("xdotool", args.map(String), { env, encoding: "utf8", timeout: 20000 });
  if (process.env.OSTREL_E2E_TRACE && Date.now() - t0 > 300) console.log(`     slow: xdotool ${args.join(" ")} ${Date.now() - t0} ms`);
  if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")}: status ${r.status} ${r.error || ""} ${r.stderr}`);
  return r.stdout.trim();
}

// Real input on the program's window: the page's client coordinates are turned into screen
// coordinates through the content's origin on the screen, measured from a real pointer motion.
function makeX(h) {
  const { exec, expect } = h;
  const env = h.env;
  const run = (...args) => xdotool(env, ...args);
  let win = null;
  let origin = null;
  const X = {
    run,
    get window() { return win; },
    async findWindow() {
      for (let i = 0; i < 100 && !win; i++) {
        const ids = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Ostrel$"], { env, encoding: "utf8" })
          .stdout.split("\n").filter(Boolean);
        if (ids.length) win = ids[ids.length - 1];
        else await sleep(100);
      }
      expect(win, "no visible window titled Ostrel on the display");
      return win;
    },
    // The window's frame position and size as xdotool reports them.
    geometry() {
      const out = run("getwindowgeometry", win);
      const p = out.match(/Position: (-?\d+),(-?\d+)/);
      const g = out.match(/Geometry: (\d+)x(\d+)/);
      expect(p && g, `geometry ${out}`);
      return { x: Number(p[1]), y: Number(p[2]), width: Number(g[1]), height: Number(g[2]) };
    },
    // Reads until the reading passes `ok` or `ms` pass, and answers the last reading: what a press
    // or a key leads to (a window manager's move, a selection, the focus) arrives when a loaded
    // machine gets to it, so a journey waits for it instead of reading once.
    async until(read, ok, ms = 10000) {
      const end = Date.now() + ms;
      let v = await read();
      while (!ok(v) && Date.now() < end) {
        await sleep(100);
        v = await read();
      }
      return v;
    },
    // The window's geometry once it passes `ok`, or the last one read when `ms` have passed.
    geometryWhen(ok, ms = 10000) {
      return X.until(() => X.geometry(), ok, ms);
    },
    // Measures where the page's (0, 0) is on the screen, from a real pointer motion over the page.
    async calibrate() {
      await exec(h.session, `
        if (!window.__realInput) {
          window.__realInput = { move: null, clicks: [] };
          addEventListener("mousemove", (e) => { window.__realInput.move = [e.clientX, e.clientY]; }, true);
          addEventListener("click", (e) => {
            const c = e.target instanceof Element ? e.target.closest("button, a, input, [role]") : null;
            window.__realInput.clicks.push(c ? (c.getAttribute("aria-label") || c.textContent.trim()) : "");
          }, true);
        }
        window.__realInput.move = null;
        return true;`);
      const inner = await exec(h.session, "return [innerWidth, innerHeight];");
      for (let attempt = 0; attempt < 5; attempt++) {
        const g = X.geometry();
        // A point well inside the content, away from the frame.
        const sx = g.x + Math.floor(g.width / 2) + attempt * 7;
        const sy = g.y + Math.floor(g.height / 2) + attempt * 5;
        run("mousemove", sx, sy, "sleep", 0.05, "mousemove", sx + 1, sy + 1);
        for (let i = 0; i < 30; i++) {
          const m = await exec(h.session, "return window.__realInput.move;");
          if (m) {
            origin = { x: sx + 1 - m[0], y: sy + 1 - m[1], width: inner[0], height: inner[1] };
            return origin;
          }
          await sleep(50);
        }
      }
      throw new Error("the page saw no pointer motion: the window is not under the pointer");
    },
    // The screen point of a page point.
    screen(cx, cy) {
      expect(origin, "not calibrated");
      return [Math.round(origin.x + cx), Math.round(origin.y + cy)];
    },
    // The client rectangle of the first element a script answers (arguments as given).
    async rect(script, args = [], what = "the element") {
      for (let i = 0; i < 100; i++) {
        if (process.env.OSTREL_E2E_TRACE && i === 5) console.log(`     slow: waiting for ${what}`);
        const r = await exec(h.session, `const el = (() => { ${script} })();
          if (!el) return null;
          const b = el.getBoundingClientRect();
          return b.width > 0 && b.height > 0 ? { x: b.left, y: b.top, width: b.width, height: b.height } : null;`, args)
          .catch(() => null);
        if (r) return r;
        await sleep(100);
      }
      throw new Error(`not on the page: ${what}`);
    },
    // The rectangle of the element once it has stayed where it is for 300 ms: a page still laying
    // itself out would move it between the measure and the press.
    async steadyRect(script, args = [], what = "the element") {
      let last = await X.rect(script, args, what);
      for (let i = 0; i < 100; i++) {
        await sleep(300);
        const r = await X.rect(script, args, what);
        if (r.x === last.x && r.y === last.y && r.width === last.width && r.height === last.height) return r;
        last = r;
      }
      throw new Error(`${what} kept moving`);
    },
    // One xdotool process per gesture: under load each start costs up to a second, more than a
    // double-click's interval.
    async clickAt(cx, cy, { button = 1, repeat = 1 } = {}) {
      const [sx, sy] = X.screen(cx, cy);
      run("mousemove", sx, sy, "sleep", 0.08, "click", "--repeat", repeat, "--delay", 60, button);
      await sleep(150);
    },
    async click(script, args = [], what, opts) {
      const r = await X.rect(script, args, what);
      await X.clickAt(r.x + r.width / 2, r.y + r.height / 2, opts);
      return r;
    },
    // The labels of the controls that received a click event since the last call, once there
    // are at least `atLeast` of them (or after 3 s: the page may still be handling the last one).
    async clicks(atLeast = 0) {
      for (let i = 0; i < 30; i++) {
        if ((await exec(h.session, "return window.__realInput.clicks.length;")) >= atLeast) break;
        await sleep(100);
      }
      return exec(h.session, "const c = window.__realInput.clicks; window.__realInput.clicks = []; return c;");
    },
    // Presses at a page point, moves the pointer by (dx, dy) in steps and releases.
    // The button stays down a while at the end: a window manager's move that starts late still
    // ends with the release, as a user's would.
    async drag(cx, cy, dx, dy) {
      const [sx, sy] = X.screen(cx, cy);
      const steps = [];
      for (let i = 1; i <= 6; i++) {
        steps.push("mousemove", Math.round(sx + (dx * i) / 6), Math.round(sy + (dy * i) / 6), "sleep", 0.06);
      }
      run("mousemove", sx, sy, "sleep", 0.08, "mousedown", 1, "sleep", 0.15, ...steps, "sleep", 0.5, "mouseup", 1);
      await sleep(400);
    },
    type(text) {
      run("type", "--delay", 20, text);
    },
    key(...keys) {
      run("key", ...keys);
    },
    screenSize: SCREEN,
  };
  return X;
}

function waitForWindowManager(env, name) {
  // A window manager that follows the usual hints names itself on the root window.
  for (let i = 0; i < 100; i++) {
    const r = spawnSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env, encoding: "utf8" });
    if (r.status === 0 && /window id # 0x/.test(r.stdout)) return true;
    spawnSync("sleep", ["0.1"]);
  }
  throw new Error(`${name} did not start on the display`);
}

// Runs the real-input journeys on one program start. Answers failures of the harness itself.
export async function runRealInput(base) {
  const wmName = process.env.OSTREL_E2E_WM || "openbox";
  let failures = 0;
  let wm = null;
  let session;
  const h = {
    ...base,
    get session() { return session; },
    set session(s) { session = s; },
    wmName,
    services: process.env.OSTREL_E2E_SERVICES === "1" && !!process.env.S3_TEST_ENDPOINT,
    async call(cmd, args) {
      const r = await base.execAsync(session, "return await window.ostrelBridge.invoke(arguments[0], arguments[1]);", [cmd, args]);
      if (!("ok" in r)) throw new Error(`${cmd}: ${JSON.stringify(r.err)}`);
      return r.ok;
    },
  };
  try {
    for (const tool of [wmName, "xdotool", "xprop"]) {
      if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) throw new Error(`${tool} is not installed (see README)`);
    }
    const wmArgs = wmName === "metacity" ? ["--replace", "--sm-disable"] : [];
    wm = spawn(wmName, wmArgs, { env: base.env, stdio: ["ignore", "ignore", "ignore"] });
    waitForWindowManager(base.env, wmName);
    console.log(`     window manager: ${wmName}`);
    session = await base.newSession();
    h.x = makeX(h);
    await h.x.findWindow();
    await base.runFiles((mod) => mod.default(h));
  } catch (e) {
    failures++;
    console.log(`FAIL real-input harness: ${e && e.stack ? e.stack : e}`);
  } finally {
    if (session) await base.wd("DELETE", `/session/${session}`).catch(() => {});
    if (wm) wm.kill();
  }
  return { passes: 0, failures };
}
