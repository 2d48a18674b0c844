// What raw page messages far past the size bound cost the program: COUNT (default 4) messages of
// SIZE_MIB (default 256) MiB posted at once to the message handler without the bridge's token, as
// a script in the page could. Prints how long get_settings through the bridge took meanwhile, the
// program's process's resident memory before, at its peak (sampled every 50 ms) and 5, 15 and 30 s
// after the refusals, and the answers. KIND=wide posts text of three-byte characters (U+4E00) instead of
// ASCII. Run inside a virtual display: xvfb-run -a node bench/raw_messages.mjs
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { privateEnv, programOf, startDriver } from "../tests/e2e/webdriver.mjs";

const binary = resolve(process.env.OSTREL_BINARY || "build/ostrel");
const count = Number(process.env.COUNT || 4);
const sizeMib = Number(process.env.SIZE_MIB || 256);
const wide = process.env.KIND === "wide";
const work = mkdtempSync(join(tmpdir(), "ostrel-raw-messages-"));
const env = privateEnv(work);

const rssMib = (pid) => {
  try {
    const m = readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+) kB/m);
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
};

const d = await startDriver(env);
try {
  const session = await d.newSession(binary);
  const pid = programOf(d.driver);
  await d.wd("POST", `/session/${session}/timeouts`, { script: 600000 });
  await sleep(3000);  // the page settles and the C heap is trimmed after the load
  const before = rssMib(pid);
  let peak = before, sampling = true;
  (async () => {
    while (sampling) {
      peak = Math.max(peak, rssMib(pid));
      await sleep(50);
    }
  })();
  const r = await d.execAsync(session, `
    const [count, units, wide] = arguments;
    const text = (wide ? "\\u4e00" : "x").repeat(units);
    const handler = window.webkit.messageHandlers.ostrel;
    const posted = [];
    const t0 = performance.now();
    for (let i = 0; i < count; i++) posted.push(handler.postMessage(text).catch((e) => e.message));
    const t = performance.now();
    await window.ostrelBridge.invoke("get_settings", {});
    const settings = performance.now() - t;
    const answers = await Promise.all(posted);
    return { settings, all: performance.now() - t0, answers: answers.map((a) => String(a).slice(0, 80)) };`,
  [count, sizeMib * 1024 * 1024 / (wide ? 3 : 1), wide]);
  const after = [];
  for (const s of [5, 15, 30]) {
    await sleep((s - (after.length ? [5, 15, 30][after.length - 1] : 0)) * 1000);
    after.push(rssMib(pid));
  }
  sampling = false;
  if (!r.ok) throw new Error(JSON.stringify(r));
  console.log(`${count} raw messages of ${sizeMib} MiB (${wide ? "three-byte characters" : "ASCII"}):`);
  console.log(`  get_settings answered in ${Math.round(r.ok.settings)} ms; all refused after ${Math.round(r.ok.all)} ms`);
  console.log(`  program RSS: ${Math.round(before)} MiB before, ${Math.round(peak)} MiB at the peak, ${after.map(Math.round).join(" / ")} MiB 5 / 15 / 30 s after`);
  console.log(`  answers: ${JSON.stringify([...new Set(r.ok.answers)])}`);
} finally {
  await d.stop();
  rmSync(work, { recursive: true, force: true });
}
