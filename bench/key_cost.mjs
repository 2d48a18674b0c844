// What a key typed with real keys (xdotool) costs the web process, against a bare WebKitGTK
// window. Started by bench/key_cost.sh (inside the test services and a virtual display) with
// OSTREL_BINARY (the program) and OSTREL_BARE (a bare WebKitGTK window), each started through
// WebKitWebDriver. In each, KEYS (default 60) keys are typed ROUNDS (default 3) times into:
// - a plain field added to the page (the bare window's is the floor of any key in this engine);
// - in the program, a plain field added to the connection editor's top, the editor's own Name
//   field and the new group dialog's Name field.
// Each round prints the web process's CPU per key beyond what it spent idle in the 3 s before.
import { spawnSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { privateEnv, programOf, startDriver, statOf, webProcessesOf } from "../tests/e2e/webdriver.mjs";

const keys = Number(process.env.KEYS || 60);
const rounds = Number(process.env.ROUNDS || 3);
const programs = [
  ["a bare WebKitGTK window", process.env.OSTREL_BARE, "bare", "Bare"],
  ["the program", resolve(process.env.OSTREL_BINARY || "build/ostrel"), "ostrel", "Ostrel"],
];

// Each field: a script that focuses it (answers whether it has the focus) and sets window.__field.
const PLAIN = `const f = document.createElement("input");
  f.style.cssText = "position:fixed;left:300px;top:300px;width:200px;z-index:99999";
  document.body.append(f); f.focus(); window.__field = f; return document.activeElement === f;`;
const IN_EDITOR = `window.__field?.remove();
  const f = document.createElement("input");
  document.querySelector('[role="dialog"]').prepend(f); f.focus(); window.__field = f; return document.activeElement === f;`;
// The Name field of the open dialog.
const NAME = `window.__field?.remove();
  const l = [...document.querySelectorAll('[role="dialog"] label')].find((l) => l.textContent.trim() === "Name");
  l.control.focus(); window.__field = l.control; return document.activeElement === l.control;`;

// The sidebar's add menu, then its "New group…".
const GROUP = [
  `const b = document.querySelector('button[aria-label="Add connection"]'); b.focus();
    b.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })); return true;`,
  `[...document.querySelectorAll('[role="menuitem"]')].find((m) => m.textContent.includes("New group")).click(); return true;`,
];

for (const [name, binary, comm, title] of programs) {
  if (!binary) continue;
  const work = mkdtempSync(join(tmpdir(), "ostrel-key-cost-"));
  // The bare window runs its script as the program does, without JavaScriptCore's compilers.
  const env = privateEnv(work, { LIBGL_ALWAYS_SOFTWARE: "1", JSC_useJIT: process.env.JSC_useJIT ?? "false" });
  const d = await startDriver(env, { ports: [5750, 1000] });
  const xdotool = (...a) => spawnSync("xdotool", a.map(String), { env, encoding: "utf8" }).stdout.trim();
  try {
    const v = await d.wd("POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } } });
    const session = v.sessionId;
    await sleep(4000);
    const web = webProcessesOf(programOf(d.driver, comm))[0];
    if (!web) throw new Error(`the web process of ${name} was not found`);
    xdotool("windowfocus", "--sync", xdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n").pop());
    const fields = [["a plain field", PLAIN]];
    if (comm === "ostrel")
      fields.push(
        ["a plain field in the connection editor", IN_EDITOR, "ctrl+n"],
        ["the connection editor's Name field", NAME],
        ["the new group's Name field", NAME, "Escape", GROUP],
      );
    console.log(`${name} (${binary}), ${keys} keys a round:`);
    for (const [what, focus, key, then] of fields) {
      if (key) {
        // Shortcuts that make something new are not taken from a field.
        await d.exec(session, "window.__field?.remove(); document.activeElement?.blur(); return true;", []);
        xdotool("key", key);
        await sleep(1500);
      }
      if (then) {
        for (const step of then) {
          await d.exec(session, step, []);
          await sleep(1000);
        }
      }
      if (!(await d.exec(session, focus, []))) throw new Error(`${what} did not take the focus`);
      const each = [];
      for (let r = 0; r < rounds; r++) {
        const c0 = statOf(web).cpu;
        const t0 = performance.now();
        await sleep(3000);
        const idle = (statOf(web).cpu - c0) / ((performance.now() - t0) / 1000);
        const before = await d.exec(session, "return window.__field.value.length;", []);
        const c1 = statOf(web).cpu;
        const t1 = performance.now();
        xdotool("type", "--delay", 30, "a".repeat(keys));
        await sleep(300);
        const cpu = statOf(web).cpu - c1;
        const wall = (performance.now() - t1) / 1000;
        const typed = (await d.exec(session, "return window.__field.value.length;", [])) - before;
        if (typed !== keys) throw new Error(`${what}: ${typed} of ${keys} keys arrived`);
        each.push((1000 * (cpu - idle * wall)) / keys);
      }
      console.log(`  ${what}: ${each.map((x) => x.toFixed(1)).join(", ")} ms of CPU per key`);
    }
    await d.wd("DELETE", `/session/${session}`).catch(() => {});
  } finally {
    await d.stop();
  }
}
