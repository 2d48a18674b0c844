// The first screen a returning user sees: after a restart and after a reload, the window's first
// content is the saved connection's place, never the first-run screen; the answers handed to the
// first load never stand in for a later one; a connection row another tool damaged hides no other.
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { join } from "node:path";
import { pageDriver } from "../page.mjs";

export default async function firstScreen(h) {
  const { journey, expect, exec, sleep, wd, call } = h;
  const session = () => h.session;
  const { waitFor } = pageDriver(h, { tries: 200 });
  // The first content screen's view on the page's timeline, once the sidebar shows NAME.
  const firstScreenOnceShown = (name) => waitFor(`
    const nav = document.querySelector('nav[aria-label="Sidebar"]');
    if (!nav || !nav.textContent.includes(arguments[0])) return null;
    const m = performance.getEntriesByName("ostrel:first-screen")[0];
    return { view: m ? m.detail.view : null, text: document.querySelector('main[aria-label="Browser"]').textContent.slice(0, 200) };`,
    `the connection ${name} in the sidebar`, [name]);

  const name = `Returning ${Date.now().toString(36)}`;
  let settings = null;
  let profile = null;
  try {
    await journey("a returning user's window opens at the default connection after a restart and after a reload, never at the first-run screen", async () => {
      settings = await call("get_settings", {});
      profile = await call("create_profile", {
        input: { name, region: "us-east-1", endpoint: "http://127.0.0.1:9", auth: { type: "default-chain" }, pathStyle: true,
                 options: { allowInsecureHttp: true, maxAttempts: 1 } },
        credentials: null,
      });
      await call("set_default_profile", { id: profile.id });
      await call("update_settings", { settings: { ...(await call("get_settings", {})), startup: "open-default-profile" } });

      // A restart: the first load starts with the saved answers.
      await wd("DELETE", `/session/${session()}`);
      h.session = undefined;
      await sleep(1000);
      h.session = await h.newSession();
      const restarted = await firstScreenOnceShown(name);
      expect(restarted.view === "buckets", `the first screen after a restart: ${JSON.stringify(restarted)}`);

      // A reload asks for them.
      await wd("POST", `/session/${session()}/refresh`, {});
      const reloaded = await firstScreenOnceShown(name);
      expect(reloaded.view === "buckets", `the first screen after a reload: ${JSON.stringify(reloaded)}`);
    });

    await journey("a reload shows the connections as they are now, not as the program's start saw them", async () => {
      expect(profile, "the connection of the journey before");
      const renamed = `${name} renamed`;
      await call("update_profile", {
        id: profile.id,
        input: { name: renamed, region: "us-east-1", endpoint: "http://127.0.0.1:9", auth: { type: "default-chain" }, pathStyle: true,
                 options: { allowInsecureHttp: true, maxAttempts: 1 } },
        credentials: null,
      });
      await call("update_settings", { settings: { ...(await call("get_settings", {})), startup: "show-welcome" } });
      await wd("POST", `/session/${session()}/refresh`, {});
      const shown = await firstScreenOnceShown(renamed);
      expect(shown.view === "welcome", `the first screen after the start screen was asked for: ${JSON.stringify(shown)}`);
    });
  } finally {
    if (profile) await call("delete_profile", { id: profile.id }).catch(() => {});
    if (settings) {
      await call("set_default_profile", { id: settings.defaultProfileId ?? null }).catch(() => {});
      await call("update_settings", { settings: { ...(await call("get_settings", {})), startup: settings.startup } }).catch(() => {});
    }
  }

  // Another tool's row next to a good connection: a connection whose name is not UTF-8.
  const good = `Beside a damaged row ${Date.now().toString(36)}`;
  const damagedId = randomUUID();
  let goodProfile = null;
  let db = null;
  // Written beside the program, as another tool would (the program keeps the file open).
  const sqlite = (statement) => execFileSync("python3", ["-c",
    "import sqlite3, sys; c = sqlite3.connect(sys.argv[1], timeout=30); c.execute(sys.argv[2]); c.commit(); c.close()",
    db, statement]);
  try {
    await journey("a stored connection another tool damaged is left out; the others are listed, never the first-run screen", async () => {
      goodProfile = await call("create_profile", {
        input: { name: good, region: "us-east-1", endpoint: "http://127.0.0.1:9", auth: { type: "default-chain" }, pathStyle: true,
                 options: { allowInsecureHttp: true, maxAttempts: 1 } },
        credentials: null,
      });
      db = join((await call("app_info", {})).dataDir, "ostrel.db");
      const json = Buffer.concat([Buffer.from(`{"id":"${damagedId}","name":"`), Buffer.from([0xff, 0xfe]),
        Buffer.from(`","region":"us-east-1","auth":{"type":"default-chain"}}`)]);
      sqlite(`INSERT INTO profiles (id, data, updated_at) VALUES ('${damagedId}', CAST(X'${json.toString("hex")}' AS TEXT), 'x');`);
      const listed = await call("list_profiles", {});
      expect(listed.profiles.some((p) => p.id === goodProfile.id), "the good connection is listed");
      expect(!listed.profiles.some((p) => p.id === damagedId), "the damaged row is left out");

      await wd("POST", `/session/${session()}/refresh`, {});
      const shown = await firstScreenOnceShown(good);
      expect(!shown.text.includes("Welcome to Ostrel"), `the first-run screen beside stored connections: ${JSON.stringify(shown)}`);
    });
  } finally {
    if (db) {
      try { sqlite(`DELETE FROM profiles WHERE id = '${damagedId}';`); } catch { /* the row was never written */ }
    }
    if (goodProfile) await call("delete_profile", { id: goodProfile.id }).catch(() => {});
  }
}
