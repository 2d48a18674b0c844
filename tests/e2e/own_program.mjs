// A program of a journey's own, on a private session bus (not handed over to the shared one),
// with a driver attached to it through its inspector server: for journeys that end the program.
import { spawn } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { descendants, privateEnv, statOf } from "./webdriver.mjs";

// Starts h.binary with the private environment of WORK plus EXTRA; answers { call, exec,
// closeWindow, pid, ended, stop, root }: call(command, args) invokes a command through the page's
// bridge, exec(script) runs a script in the page (in a new session when the old one went),
// closeWindow() asks the window to close, pid() is the program's own pid, ended is a promise of
// its end ({ code, signal }), stop() ends the driver and asks the program to end (SIGTERM, then
// SIGKILL after 10 s), root is the bus runner's pid.
export async function startOwnProgram(h, work, extra = {}) {
  const env = privateEnv(work, extra);
  const inspector = 21000 + Math.floor(Math.random() * 2000);
  const port = 23000 + Math.floor(Math.random() * 2000);
  const program = spawn("dbus-run-session", ["--", h.binary, "--automation"],
    { env: { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` }, stdio: ["ignore", "ignore", "inherit"] });
  const ended = new Promise((r) => program.once("exit", (code, signal) => r({ code, signal })));
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, `--target=127.0.0.1:${inspector}`, "--replace-on-new-session"],
    { env, stdio: ["ignore", "ignore", "inherit"] });
  const wd = async (method, path, body) => {
    const res = await fetch(`http://127.0.0.1:${port}${path}`, {
      method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  const pid = () => descendants(program.pid).find((p) => {
    try {
      return statOf(p).comm.startsWith("ostrel");
    } catch {
      return false;
    }
  });
  const stop = async () => {
    driver.kill("SIGTERM");
    const p = pid();
    if (p) process.kill(p, "SIGTERM");
    await Promise.race([ended, sleep(10000)]);
    if (program.exitCode === null && program.signalCode === null) program.kill("SIGKILL");
  };
  let session;
  // A new session of the program's page (the old one goes with an ended web process).
  const attach = async () => {
    session = null;
    for (let i = 0; i < 300 && !session; i++) {
      session = await wd("POST", "/session", { capabilities: {} }).then((v) => v.sessionId, () => null);
      if (!session) await sleep(200);
    }
    if (!session) throw new Error("no session of the program's page");
  };
  const exec = async (script) => {
    try {
      return await wd("POST", `/session/${session}/execute/sync`, { script, args: [] });
    } catch {
      await attach();
      return wd("POST", `/session/${session}/execute/sync`, { script, args: [] });
    }
  };
  const call = async (command, args) => {
    const r = await wd("POST", `/session/${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        window.ostrelBridge.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ err: e }));`,
      args: [command, args],
    });
    if (r && "err" in r) throw new Error(`${command}: ${JSON.stringify(r.err)}`);
    return r ? r.ok : r;
  };
  // Asks the window to close, as a close of the page's own window does.
  const closeWindow = () => wd("DELETE", `/session/${session}/window`).catch(() => null);
  try {
    await attach();
    for (let i = 0; i < 300; i++) {
      if (await exec("return document.readyState === 'complete' && !!window.ostrelBridge;").catch(() => false)) break;
      await sleep(100);
    }
    return { call, exec, closeWindow, pid, ended, stop, root: program.pid };
  } catch (e) {
    await stop();
    throw e;
  }
}
