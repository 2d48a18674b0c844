// Closing the window while a transfer runs: the close is held and the page is told how many
// transfers are still active.
import { spawnSync } from "node:child_process";
import { existsSync, unlinkSync } from "node:fs";
import { join } from "node:path";
import { connectToStalling, startStalledUpload, startStallingServer } from "../stalling.mjs";

export default async function quit(h) {
  const { journey, expect, exec, sleep, env } = h;
  const s = () => h.session;
  const dialogs = env.OSTREL_AUTOMATION_DIALOGS;
  if (!h.services || !dialogs) return;

  // Every upload stalls on this server, so the transfer stays active.
  const server = await startStallingServer(h, "quit-server");
  try {
    const { endpoint } = server;

    await journey("closing the window during a transfer is held and tells the page how many are active", async () => {
      const p = await connectToStalling(h, endpoint, "Quit stall",
        { accessKeyId: "AKIDQUITTESTQUIT0000", secretAccessKey: "quit-secret" });
      await startStalledUpload(h, p.id, "quit-upload.txt");
      let active = 0;
      for (let i = 0; i < 100 && active !== 1; i++) {
        const list = await h.call("list_transfers", { statuses: ["running"], offset: 0, limit: 10 }).catch(() => null);
        active = list && Array.isArray(list.transfers) ? list.transfers.length : Array.isArray(list) ? list.length : 0;
        if (active !== 1) await sleep(100);
      }
      expect(active === 1, "the upload did not start");

      await exec(s(), `
        window.__quitPayloads = [];
        window.ostrelBridge.listen("ostrel://quit-requested", (p) => window.__quitPayloads.push(p));
        return true;`);
      await sleep(300);
      // As the window manager's close button does.
      const closed = spawnSync("python3", [join(h.root, "tests/tools/close_window.py"), "Ostrel"], { env, encoding: "utf8" });
      expect(closed.status === 0, `the window could not be asked to close: ${closed.stderr}`);
      let payloads = [];
      for (let i = 0; i < 50 && payloads.length === 0; i++) {
        payloads = await exec(s(), "return window.__quitPayloads.slice();");
        if (payloads.length === 0) await sleep(100);
      }
      expect(JSON.stringify(payloads) === "[1]", `quit-requested payloads ${JSON.stringify(payloads)}`);

      await h.call("cancel_all_transfers", {});
      // The page's own quit prompt is left behind: a fresh page for the journeys that follow.
      await exec(s(), "setTimeout(() => location.reload(), 0); return true;");
      await sleep(1000);
      for (let i = 0; i < 100; i++) {
        const ok = await exec(s(), "return document.readyState === 'complete' && !!window.ostrelBridge;").catch(() => false);
        if (ok) break;
        await sleep(100);
      }
      await h.call("delete_profile", { id: p.id }).catch(() => {});
    });
  } finally {
    server.stop();
    if (existsSync(dialogs)) unlinkSync(dialogs);
  }
}
