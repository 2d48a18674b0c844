// The speed a transfer shows once it starts, under a window manager: with one transfer at a time,
// two downloads that a scripted server sends at the same steady pace, the second of which waits
// in the queue while the first runs. The panel and its Active tab are chosen with real clicks; the
// speeds each row shows while it runs are read as the page draws them, and the second's first
// readings are not diluted by its wait.
import { existsSync, mkdirSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { connectToStalling, startStallingServer } from "../../stalling.mjs";
import { pageDriver } from "../../page.mjs";

const UNITS = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3 };
const SIZE = 240000;

export default async function realInputQueuedSpeed(h) {
  const { journey, expect, exec, x, env, call, work } = h;
  const session = () => h.session;
  const dialogs = env.OSTREL_AUTOMATION_DIALOGS;
  if (!dialogs) {
    console.log("skip the queued speed journey (it needs scripted dialogs)");
    return;
  }
  const { waitFor } = pageDriver(h, { tries: 600 });

  // 4 KiB every 0.1 s (about 40 KB/s): each download runs about six seconds.
  const rule = (name) => ({
    method: "GET", path: `/bk/${name}`,
    response: { status: 200, headers: { ETag: `"${name}"`, "Content-Type": "application/octet-stream" },
                body_repeat: ["q", SIZE], drip: [4096, 0.1] },
  });
  const server = await startStallingServer(h, "queued-speed", [rule("first.bin"), rule("second.bin")]);
  let profileId = null;
  let settings = null;
  try {
    await journey("real input: a download that waited in the queue shows the speed it moves at once it starts", async () => {
      settings = await call("get_settings", {});
      await call("update_settings", { settings: { ...settings, transfers: { ...settings.transfers, concurrency: 1 } } });
      const p = await connectToStalling(h, server.endpoint, "Queued speed", { accessKeyId: "AKIDQUEUEDSPEED00000", secretAccessKey: "queued-secret" });
      profileId = p.id;
      const folder = join(work, "queued-speed");
      mkdirSync(folder, { recursive: true });
      writeFileSync(dialogs, JSON.stringify({ pickFolder: folder }));
      const dest = await call("pick_download_folder", { makeDefault: false });
      unlinkSync(dialogs);

      await x.calibrate();
      const toggle = `return [...document.querySelectorAll('section[aria-label="Transfers"] button[aria-expanded]')].find((e) => e.textContent.trim() === "Transfers");`;
      const open = await exec(session(), `const b = (() => { ${toggle} })(); return b ? b.getAttribute("aria-expanded") : null;`);
      if (open !== "true") await x.click(toggle, [], "the transfer panel's button");
      await waitFor(`return document.querySelector('section[aria-label="Transfers"] button[aria-expanded="true"]');`, "the transfer panel opened by the click");

      const activeTab = `return document.querySelector('section[aria-label="Transfers"] [role="tab"][aria-selected]') && [...document.querySelectorAll('section[aria-label="Transfers"] [role="tab"]')].find((t) => t.textContent.startsWith("Active"));`;
      const selected = await exec(session(), `const t = (() => { ${activeTab} })(); return t ? t.getAttribute("aria-selected") : null;`);
      if (selected !== "true") await x.click(activeTab, [], "the Active tab");
      await waitFor(`const t = (() => { ${activeTab} })(); return t && t.getAttribute("aria-selected") === "true";`, "the Active tab chosen");

      // Every speed each row of the Active tab shows while it runs, in the order the page draws them.
      const installed = await exec(session(), `
        window.__queuedSpeed = { "first.bin": [], "second.bin": [] };
        // A reading is taken each time a row's text changes (its bytes move on every tick), so a
        // steady pace that shows the same speed twice still counts as two readings.
        const last = {};
        const read = () => {
          const panel = document.querySelector('section[aria-label="Transfers"]');
          if (!panel) return;
          for (const row of panel.querySelectorAll('[role="row"]')) {
            const name = ["first.bin", "second.bin"].find((n) => row.textContent.includes(n));
            const speed = row.textContent.match(/([0-9][0-9.]*) ([KMG]?B)\\/s/);
            if (!name || !speed) continue;
            if (last[name] === row.textContent) continue;
            last[name] = row.textContent;
            window.__queuedSpeed[name].push(speed[1] + " " + speed[2]);
          }
        };
        window.__queuedSpeedObserver = new MutationObserver(read);
        window.__queuedSpeedObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
        return true;`);
      expect(installed === true, "the speed reader was not installed");
      await call("enqueue_downloads", {
        profileId: p.id, bucket: "bk", destDir: dest, conflict: "overwrite",
        items: [{ key: "first.bin", size: SIZE }, { key: "second.bin", size: SIZE }],
      });
      const seen = await waitFor(`
        const s = window.__queuedSpeed;
        return s["first.bin"].length >= 3 && s["second.bin"].length >= 3 ? s : null;`, "three speeds shown in each row")
        .catch(async (e) => {
          const shown = await exec(session(), `return JSON.stringify(window.__queuedSpeed);`).catch(() => "?");
          throw new Error(`${e.message}; shown so far: ${shown}`);
        });
      await exec(session(), `window.__queuedSpeedObserver.disconnect(); return true;`);
      console.log(`     speeds shown: ${JSON.stringify(seen)}`);
      const rate = (text) => {
        const [n, unit] = text.split(" ");
        return Number(n) * UNITS[unit];
      };
      // The pace both move at, as the first row showed it once under way.
      const steady = Math.max(...seen["first.bin"].map(rate));
      // Counted from its enqueue, the second's first reading would be about a twentieth of that (a
      // quarter second of bytes over the six seconds it waited); later readings smooth towards it.
      const early = seen["second.bin"].slice(0, 3).map(rate);
      expect(early.every((r) => r >= steady / 5),
        `the queued download showed ${JSON.stringify(seen["second.bin"].slice(0, 3))} where the first moved at ${JSON.stringify(seen["first.bin"])}`);
      await call("cancel_all_transfers", {});
    });
  } finally {
    await call("cancel_all_transfers", {}).catch(() => {});
    if (settings) await call("update_settings", { settings }).catch(() => {});
    if (profileId) await call("delete_profile", { id: profileId }).catch(() => {});
    server.stop();
    if (existsSync(dialogs)) unlinkSync(dialogs);
  }
}
