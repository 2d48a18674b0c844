// Application services through the real window: information, link refusals, the update event
// channel, copying to the clipboard, and a restart that comes back as the one running instance.
import { spawnSync } from "node:child_process";

// The process that owns the program's single-instance name on the session bus, or 0.
function instanceOwnerPid(env) {
  const r = spawnSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", "com.quarvel.ostrel"],
  { env, encoding: "utf8", timeout: 5000 });
  const m = /uint32 (\d+)/.exec(r.stdout || "");
  return m ? Number(m[1]) : 0;
}

export default async function appServices(h) {
  const { journey, expect, call, execAsync, sleep, env, binary, wd } = h;

  await journey("app_info answers the package and build facts", async () => {
    const info = await call("app_info", {});
    // Key order as the page sees it (WebDriver's answer does not keep it).
    const keys = await execAsync(h.session, "return Object.keys(await window.ostrelBridge.invoke('app_info', {}));");
    expect(JSON.stringify(keys.ok) === JSON.stringify(["name", "version", "shellVersion", "os", "arch",
      "dataDir", "credentialStore", "credentialStoreAvailable", "website", "defaultDownloadDir", "updaterConfigured"]), `keys ${JSON.stringify(keys)}`);
    // Built without the signing key, as the journeys' program is.
    expect(info.updaterConfigured === false, `updaterConfigured ${info.updaterConfigured}`);
    expect(info.name === "Ostrel" && info.version === "0.2.0" && info.os === "linux", JSON.stringify(info));
    expect(info.dataDir === `${env.XDG_DATA_HOME}/com.quarvel.ostrel`, `dataDir ${info.dataDir}`);
  });

  await journey("open_external refuses a target outside its table", async () => {
    for (const target of ["Website", "https://example.com/", ""]) {
      const r = await execAsync(h.session, "return await window.ostrelBridge.invoke('open_external', {target: arguments[0]});", [target]);
      expect(r.err && r.err.code === "invalid_input" && r.err.message === "Unknown link.", `${target}: ${JSON.stringify(r)}`);
    }
  });

  await journey("install_update takes its event channel and asks for a check first", async () => {
    const r = await execAsync(h.session, `
      const events = [];
      const ch = window.ostrelBridge.channel((m) => events.push(m));
      try { await window.ostrelBridge.invoke("install_update", { cancelActiveTransfers: false, onEvent: ch }); return "installed"; }
      catch (e) { return { e, events }; }`);
    expect(r.ok && r.ok.e && r.ok.e.code === "invalid_input" && r.ok.e.message === "Check for updates first.", JSON.stringify(r));
    expect(r.ok.events.length === 0, `events ${JSON.stringify(r.ok.events)}`);
  });

  await journey("copy_sensitive answers null", async () => {
    const v = await call("copy_sensitive", { text: "https://bucket.example/k?X-Amz-Signature=0", clearAfterSecs: 1 });
    expect(v === null, `answer ${JSON.stringify(v)}`);
  });

  await journey("restart_app starts the program again as the one running instance", async () => {
    const before = instanceOwnerPid(env);
    expect(before > 0, "no program owns the instance name");
    // The command never answers: the process ends.
    execAsync(h.session, "window.ostrelBridge.invoke('restart_app', {}); return true;").catch(() => {});
    let after = 0;
    for (let i = 0; i < 200 && (after === 0 || after === before); i++) {
      await sleep(100);
      after = instanceOwnerPid(env);
    }
    expect(after > 0 && after !== before, `owner before ${before}, after ${after}`);
    try {
      // A second start hands over to the restarted program and ends at once.
      const second = spawnSync(binary, [], { env, timeout: 20000, encoding: "utf8" });
      expect(second.status === 0, `second start: status ${second.status} signal ${second.signal}`);
    } finally {
      // Only a restarted program is ended here (a pid of 0 would signal the runner's whole group).
      if (after > 0 && after !== before) process.kill(after, "SIGTERM");
      for (let i = 0; i < 100 && instanceOwnerPid(env) !== 0; i++) await sleep(100);
      await wd("DELETE", `/session/${h.session}`).catch(() => {});
      h.session = await h.newSession();
    }
  });
}
