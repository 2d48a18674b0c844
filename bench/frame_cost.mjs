// What one frame of the page costs the web process, and what a bridge request costs. Started by
// bench/frame_cost.sh (inside the test services and a virtual display) with OSTREL_BINARY (the
// program) and OSTREL_BARE (a bare WebKitGTK window). Each is started through WebKitWebDriver;
// in each, a fixed box of 10 × 10 px is changed every 30 ms, COUNT (default 200) times, and the
// web process's CPU per change is printed beyond that of the 30 ms timer alone.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { privateEnv, programOf, startDriver, statOf, webProcessesOf } from "../tests/e2e/webdriver.mjs";

const count = Number(process.env.COUNT || 200);
const programs = [
  ["the program", resolve(process.env.OSTREL_BINARY || "build/ostrel"), "ostrel"],
  ["a bare WebKitGTK window", process.env.OSTREL_BARE, "bare"],
];

// In the page: a fixed box (CSS `css`), `rows` rows beside it (`rowCss` each), and the change
// named `change` every 30 ms, `n` times.
const RUN = `
  const [n, css, rows, rowCss, change] = arguments;
  const box = document.createElement("div");
  box.style.cssText = "position:fixed;left:0;top:0;width:600px;height:900px;overflow:auto";
  for (let r = 0; r < rows; r++) {
    const d = document.createElement("div");
    d.style.cssText = rowCss + "top:" + r * 22 + "px;height:22px";
    d.textContent = "row " + r;
    box.append(d);
  }
  document.body.append(box);
  const e = document.createElement("div");
  e.style.cssText = "position:fixed;left:700px;top:0;width:10px;height:10px;contain:strict;" + css;
  document.body.append(e);
  // The page's policy allows no script made from text: the changes are named.
  const steps = {
    none: () => {},
    attribute: (i) => { e.dataset.x = String(i); },
    colour: (i) => { e.style.background = i % 2 ? "red" : "blue"; },
    text: (i) => { e.textContent = String(i); },
    request: () => window.ostrelBridge?.invoke("get_settings", {}),
  };
  const step = steps[change];
  await new Promise((r) => setTimeout(r, 100));
  for (let i = 0; i < n; i++) {
    await new Promise((r) => setTimeout(r, 30));
    await step(i);
  }
  e.remove();
  box.remove();
  return true;`;

const CASES = [
  ["the timer alone", "", 0, "", "none"],
  ["an attribute no style reads", "", 0, "", "attribute"],
  ["a colour", "", 0, "", "colour"],
  ["a text", "", 0, "", "text"],
  ["a text in a hidden box", "visibility:hidden", 0, "", "text"],
  ["a colour, 40 rows beside it in the flow", "", 40, "", "colour"],
  ["a colour, 40 positioned rows", "", 40, "position:absolute;left:0;right:0;", "colour"],
  ["a colour, 40 positioned, contained rows", "", 40, "position:absolute;left:0;right:0;contain:strict;", "colour"],
  ["a bridge request (the program only)", "", 0, "", "request"],
];

for (const [name, binary, comm] of programs) {
  if (!binary) continue;
  const work = mkdtempSync(join(tmpdir(), "ostrel-frame-cost-"));
  // The program runs its page's script without JavaScriptCore's compilers (it sets JSC_useJIT,
  // keeping a value set outside); the bare window is given the same, or the harness's own script
  // (the timer, the promise each change awaits) would cost the two apart.
  const jit = process.env.JSC_useJIT ?? "false";
  const d = await startDriver(privateEnv(work, { LIBGL_ALWAYS_SOFTWARE: "1", JSC_useJIT: jit }), { ports: [5750, 1000] });
  try {
    const v = await d.wd("POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } } });
    const session = v.sessionId;
    await sleep(4000);
    await d.wd("POST", `/session/${session}/timeouts`, { script: (count * 0.1 + 60) * 1000 });
    const web = webProcessesOf(programOf(d.driver, comm))[0];
    if (!web) throw new Error(`the web process of ${name} was not found`);
    console.log(`${name} (${binary}), ${count} changes each, 30 ms apart:`);
    let base = null;
    for (const [what, css, rows, rowCss, change] of CASES) {
      const c0 = statOf(web).cpu;
      await d.exec(session, `return (async () => { ${RUN} })();`, [count, css, rows, rowCss, change]);
      const each = ((statOf(web).cpu - c0) * 1000) / count;
      base ??= each;
      console.log(`  ${what}: ${each.toFixed(2)} ms of CPU each${what === CASES[0][0] ? "" : `, ${(each - base).toFixed(2)} ms beyond the timer alone`}`);
    }
    await d.wd("DELETE", `/session/${session}`).catch(() => {});
  } finally {
    await d.stop();
  }
}
