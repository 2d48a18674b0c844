// The first screen a returning user sees: after a restart and after a reload, the window's first
// content is the saved connection's place, never the first-run screen; the answers handed to the
// first load never stand in for a later one.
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
}
