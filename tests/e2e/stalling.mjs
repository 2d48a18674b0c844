// A scripted S3 server on loopback (tests/tools/scripted_server.py) on which every upload stalls,
// so a transfer started against it stays active until it is cancelled.
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

// Starts the server (its port written to NAME.port in the harness's work folder); answers its
// endpoint and stop().
export async function startStallingServer(h, name) {
  const portFile = join(h.work, `${name}.port`);
  const server = spawn("python3", [join(h.root, "tests/tools/scripted_server.py"), "--port-file", portFile],
    { stdio: ["ignore", "ignore", "inherit"] });
  const stop = () => server.kill();
  try {
    let port;
    for (let i = 0; i < 100 && !port; i++) {
      if (existsSync(portFile)) port = readFileSync(portFile, "utf8").trim().split(/\s+/)[0];
      if (!port) await sleep(100);
    }
    if (!port) throw new Error("the scripted server did not start");
    const endpoint = `http://127.0.0.1:${port}`;
    const loaded = await fetch(`${endpoint}/__control/script`, {
      method: "PUT",
      body: JSON.stringify({ rules: [{ method: "HEAD", response: { status: 404 } }], default: { action: "stall" } }),
    });
    if (!loaded.ok) throw new Error(`the scripted server refused its script: ${loaded.status}`);
    return { endpoint, stop };
  } catch (e) {
    stop();
    throw e;
  }
}
