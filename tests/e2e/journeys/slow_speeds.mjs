// Speeds below 1 KB/s in the transfer panel: a download that a scripted server sends a few dozen
// bytes at a time shows its speed in whole bytes, in its row and in the panel's header.
import { existsSync, mkdirSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pageDriver } from "../page.mjs";
import { connectToStalling, startStallingServer } from "../stalling.mjs";

export default async function slowSpeeds(h) {
  const { journey, expect, exec, call, env, work } = h;
  const dialogs = env.OSTREL_AUTOMATION_DIALOGS;
  if (!dialogs) return;
  const { waitFor } = pageDriver(h, { tries: 200 });

  const server = await startStallingServer(h, "slow-speeds");
  let profileId = null;
  try {
    await journey("a download arriving at a few hundred bytes a second shows its speed in whole bytes", async () => {
      // 64 bytes every quarter second of a 100,000-byte object: the download stays running.
      const script = {
        rules: [{ method: "GET", path: "/bk/slow.bin",
                  response: { status: 200, headers: { ETag: '"5l0w"', "Content-Type": "application/octet-stream" },
                              body_repeat: ["x", 100000], drip: [64, 0.25] } }],
        default: { action: "stall" },
      };
      const loaded = await fetch(`${server.endpoint}/__control/script`, { method: "PUT", body: JSON.stringify(script) });
      expect(loaded.ok, `the scripted server refused its script: ${loaded.status}`);
      const p = await connectToStalling(h, server.endpoint, "Slow speeds", { accessKeyId: "AKIDSLOWSPEEDS000000", secretAccessKey: "slow-secret" });
      profileId = p.id;
      const folder = join(work, "slow-downloads");
      mkdirSync(folder, { recursive: true });
      writeFileSync(dialogs, JSON.stringify({ pickFolder: folder }));
      const dest = await call("pick_download_folder", { makeDefault: false });
      unlinkSync(dialogs);
      await call("enqueue_downloads", { profileId: p.id, bucket: "bk", items: [{ key: "slow.bin", size: 100000 }], destDir: dest, conflict: "overwrite" });

      await exec(h.session, `
        const b = [...document.querySelectorAll('section[aria-label="Transfers"] button')].find((x) => x.textContent.trim() === "Transfers");
        if (b && b.getAttribute("aria-expanded") !== "true") b.click();
        return true;`);
      // Every speed text in the panel, once both the row and the header show one.
      const seen = await waitFor(`
        const panel = document.querySelector('section[aria-label="Transfers"]');
        if (!panel) return null;
        const speeds = (text) => text.match(/[0-9][0-9.,]* [KMGTP]?B\\/s/g) || [];
        const row = [...panel.querySelectorAll('[role="row"]')].find((r) => r.textContent.includes("slow.bin"));
        const toggle = [...panel.querySelectorAll("button")].find((x) => x.textContent.trim() === "Transfers");
        const header = toggle ? toggle.parentElement.textContent : "";
        const inRow = row ? speeds(row.textContent) : [];
        const inHeader = speeds(header);
        return inRow.length && inHeader.length ? { inRow, inHeader } : null;`, "a speed in the row and in the header");
      const all = [...seen.inRow, ...seen.inHeader];
      console.log(`     speeds shown: ${JSON.stringify(seen)}`);
      expect(all.every((t) => /^[0-9]+ B\/s$/.test(t) || /^[0-9]+(\.[0-9])? KB\/s$/.test(t)),
        `speeds shown ${JSON.stringify(seen)}`);
      expect(seen.inRow.some((t) => / B\/s$/.test(t)), `a speed below 1 KB/s in the row: ${JSON.stringify(seen)}`);
      await call("cancel_all_transfers", {});
    });
  } finally {
    await call("cancel_all_transfers", {}).catch(() => {});
    if (profileId) await call("delete_profile", { id: profileId }).catch(() => {});
    server.stop();
    if (existsSync(dialogs)) unlinkSync(dialogs);
  }
}
