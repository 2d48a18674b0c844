// Starts tests/tools/scripted_server.py on loopback and waits for the port it writes.
import { execFile, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";

const script = join(dirname(fileURLToPath(import.meta.url)), "scripted_server.py");

// The interpreter behind `python3`, resolved once: a version-manager shim in front of it takes
// seconds to start on a busy machine.
let python;
function interpreter() {
  python ??= promisify(execFile)("python3", ["-c", "import sys; print(sys.executable)"], { timeout: 120_000 })
    .then(({ stdout }) => stdout.trim() || "python3", () => "python3");
  return python;
}

// Runs the server with ARGS (besides --port-file PORT_FILE); answers { port, stop }. Waits until
// the port is written or the server ends; the bound only ends a server that hangs.
export async function startScriptedServer(portFile, args = [], { bound = 120_000 } = {}) {
  const server = spawn(await interpreter(), [script, "--port-file", portFile, ...args],
    { stdio: ["ignore", "ignore", "inherit"] });
  let ended = null;
  server.on("exit", (code, signal) => { ended ??= signal ?? `status ${code}`; });
  server.on("error", (e) => { ended ??= e.message; });
  const stop = () => server.kill();
  const read = () => (existsSync(portFile) ? readFileSync(portFile, "utf8").trim().split(/\s+/)[0] : "");
  const deadline = Date.now() + bound;
  let port = read();
  while (!port && ended === null && Date.now() < deadline) {
    await sleep(100);
    port = read();
  }
  if (!port) {
    stop();
    throw new Error(`the scripted server did not start${ended === null ? ` in ${bound / 1000} s` : ` (it ended: ${ended})`}`);
  }
  return { port, stop };
}
