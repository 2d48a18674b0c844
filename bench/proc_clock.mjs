// When a process started, in milliseconds since the epoch, from /proc.
//
// /proc/PID/stat gives the start in clock ticks (10 ms) after boot. The boot's moment is taken
// from /proc/uptime beside the wall clock (not from /proc/stat's btime, which is whole seconds and
// would put every start up to 1 s early). `spawnCheck` compares the result with the moment this
// process spawns a child itself; `node bench/proc_clock.mjs` prints that check.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { clockTick, statOf } from "../tests/e2e/webdriver.mjs";

const uptimeMs = () => Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) * 1000;

// /proc/uptime is cut to 10 ms: sampled for a while, the least (now - uptime) is the boot's moment
// to within the wall clock's own step.
export function bootMs(sampleMs = 50) {
  let best = Infinity;
  const until = Date.now() + sampleMs;
  while (Date.now() < until) best = Math.min(best, Date.now() - uptimeMs());
  return best;
}

const boot = bootMs();

// The start of PID: its tick, plus half a tick for the cut.
export const startedAtMs = (pid) => boot + ((statOf(pid).start + 0.5) * 1000) / clockTick;

// How far btime's whole second puts the boot before its true moment: what every figure counted
// from it was too long by.
export const btimeErrorMs = () => boot - Number(/btime (\d+)/.exec(readFileSync("/proc/stat", "utf8"))[1]) * 1000;

// Spawns a short-lived child N times and returns, per spawn, the start read from /proc minus the
// moment just before the spawn (ms).
export async function spawnCheck(n = 10) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const before = Date.now();
    const child = spawn("sleep", ["1"], { stdio: "ignore" });
    const started = startedAtMs(child.pid);
    out.push(started - before);
    child.kill();
    await sleep(20);
  }
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const d = (await spawnCheck(20)).sort((a, b) => a - b);
  console.log(`start read from /proc minus the spawn, 20 spawns: median ${d[10].toFixed(1)} ms (${d[0].toFixed(1)} to ${d[19].toFixed(1)})`);
  console.log(`btime would have put every start ${btimeErrorMs().toFixed(0)} ms too early`);
}
