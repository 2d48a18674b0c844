// The transfer panel over folder uploads to a scripted server: the header's overall progress is
// far from full while most of a folder waits, a failure early in a folder of more files than
// the panel keeps completed ones is still shown in the header and the Failed tab at the end, and
// beside busy loops the panel keeps up with a folder of thousands of files while the page answers.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pageDriver } from "../page.mjs";
import { connectToStalling, startStallingServer } from "../stalling.mjs";

const PANEL = 'section[aria-label="Transfers"]';

export default async function transferPanel(h) {
  const { journey, expect, exec, call, env, work, sleep } = h;
  const dialogs = env.OSTREL_AUTOMATION_DIALOGS;
  if (!dialogs) return;
  const { waitFor } = pageDriver(h, { tries: 300 });

  const server = await startStallingServer(h, "transfer-panel");
  // Every upload under bk/ answered (DELAY seconds late) and checked as one byte; FIRST before.
  const answer = async (delay, first = []) => {
    const rules = [...first,
      { method: "PUT", path_prefix: "/bk/", response: { status: 200, delay, headers: { ETag: '"e"' } } },
      { method: "HEAD", path_prefix: "/bk/", response: { status: 200, headers: { "Content-Length": "1" } } }];
    const loaded = await fetch(`${server.endpoint}/__control/script`, { method: "PUT", body: JSON.stringify({ rules, default: { action: "stall" } }) });
    expect(loaded.ok, `the scripted server refused its script: ${loaded.status}`);
  };
  // A folder of N one-byte files f00000, f00001, ...
  const folder = (name, n) => {
    const dir = join(work, name);
    mkdirSync(dir, { recursive: true });
    for (let i = 0; i < n; i++) writeFileSync(join(dir, `f${String(i).padStart(5, "0")}`), "x");
    return dir;
  };
  const upload = async (profileId, dir) => {
    writeFileSync(dialogs, JSON.stringify({ pickFolders: [dir] }));
    const picked = await call("pick_upload_folders", {});
    unlinkSync(dialogs);
    await call("enqueue_uploads", { profileId, bucket: "bk", prefix: "", paths: picked, conflict: "overwrite" });
  };
  const settled = async (bound) => {
    for (let i = 0; ; i++) {
      const s = await call("transfer_summary", {});
      if (s.queued + s.running + s.planning === 0) return s;
      if (i > bound * 10) throw new Error(`uploads still pending: ${JSON.stringify(s)}`);
      await sleep(100);
    }
  };
  const openPanel = () => waitFor(`
    const b = [...document.querySelectorAll('${PANEL} button[aria-expanded]')].find((x) => x.textContent.trim() === "Transfers");
    if (!b) return null;
    if (b.getAttribute("aria-expanded") !== "true") b.click();
    return true;`, "the transfer panel's toggle");
  const header = `[...document.querySelectorAll('${PANEL} button')].find((x) => x.textContent.trim() === "Transfers").parentElement`;

  const original = await call("get_settings", {});
  let profileId = null;
  try {
    profileId = (await connectToStalling(h, server.endpoint, "Transfer panel",
      { accessKeyId: "AKIDTRANSFERPANEL000", secretAccessKey: "panel-secret" })).id;

    await journey("the overall progress is far from full while most of a folder's upload waits", async () => {
      await answer(0.05);
      await upload(profileId, folder("many-files", 600));
      await openPanel();
      // The bar and the counts of one drawing, once the header says most of the folder waits.
      const seen = await waitFor(`
        const head = ${header};
        const bar = head.querySelector('[role="progressbar"][aria-label="Overall progress"]');
        const m = head.textContent.match(/([0-9,]+) queued/);
        const queued = m ? Number(m[1].replace(/,/g, "")) : 0;
        return bar && queued >= 300 ? { value: Number(bar.getAttribute("aria-valuenow")), text: head.textContent } : null;`,
        "the header while most of the folder is queued");
      console.log(`     overall progress ${seen.value}% at "${seen.text}"`);
      expect(seen.value < 50, `the overall bar at ${seen.value}% while most of the folder waits: ${seen.text}`);
      await call("cancel_all_transfers", {});
      await settled(60);
      await call("clear_transfers", { includeFailed: true });
    });

    await journey("a failure early in a folder of 5,201 files is still shown in the header and the Failed tab at the end", async () => {
      await call("update_settings", { settings: { ...original, transfers: { ...original.transfers, concurrency: 8, maxRetries: 0 } } });
      await answer(0, [{ method: "PUT", path: "/bk/thousands/f00003",
        response: { status: 403, body: "<Error><Code>AccessDenied</Code><Message>No.</Message></Error>" } }]);
      await upload(profileId, folder("thousands", 5201));
      const end = await settled(300);
      expect(end.failed === 1 && end.completed === 5000, `summary at the end ${JSON.stringify(end)}`);
      await openPanel();
      const shown = await waitFor(`
        const head = ${header};
        const panel = document.querySelector('${PANEL}');
        const tab = (name) => [...panel.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith(name));
        const failedTab = tab("Failed");
        if (!failedTab || !head.textContent.includes("All transfers finished")) return null;
        if (failedTab.getAttribute("aria-selected") !== "true") { failedTab.click(); return null; }
        const rows = [...panel.querySelectorAll('[role="row"]')];
        if (!rows.length) return null;
        return { header: head.textContent, failed: failedTab.textContent, completed: tab("Completed").textContent,
                 rows: rows.map((r) => ({ name: r.getAttribute("aria-label"), text: r.textContent,
                                          status: r.querySelector('[role="img"]')?.getAttribute("aria-label") })) };`,
        "the Failed tab's rows");
      expect(shown.header.includes("1 failed"), `header ${shown.header}`);
      // The counts in the locale's grouping.
      const count = (tab) => Number(tab.replace(/\D/g, ""));
      expect(count(shown.failed) === 1, `failed tab ${shown.failed}`);
      expect(count(shown.completed) === 5000, `completed tab ${shown.completed}`);
      expect(shown.rows.length === 1 && shown.rows[0].name === "f00003" && shown.rows[0].status === "Failed",
        `failed rows ${JSON.stringify(shown.rows)}`);
    });

    await journey("beside busy loops, the panel reaches the engine's counts of a 3,000-file folder and the page answers meanwhile", async () => {
      await call("clear_transfers", { includeFailed: true });
      await call("update_settings", { settings: { ...original, transfers: { ...original.transfers, concurrency: 8, maxRetries: 0 } } });
      await answer(0);
      await openPanel();
      const tab = (name) => `[...document.querySelectorAll('${PANEL} [role="tab"]')].find((t) => t.textContent.startsWith("${name}"))`;
      await waitFor(`const t = ${tab("Completed")}; if (!t) return null; t.click(); return t.getAttribute("aria-selected") === "true";`, "the Completed tab");
      const loops = [0, 1].map(() => spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }));
      try {
        await upload(profileId, folder("busy", 3000));
        // Requests to the page while the folder uploads: each one is answered.
        let asked = 0;
        let drawn = 0;
        for (;;) {
          const s = await call("transfer_summary", {});
          asked++;
          const rows = await exec(h.session, `return document.querySelectorAll('${PANEL} [role="row"]').length;`);
          drawn = Math.max(drawn, rows);
          if (s.queued + s.running + s.planning === 0) break;
          await sleep(200);
        }
        const end = await settled(60);
        expect(end.completed === 3000 && end.failed === 0, `summary at the end ${JSON.stringify(end)}`);
        // Once the engine is done the panel shows its counts (the page is at most one update behind).
        let shown = null;
        for (let i = 0; i < 600; i++) {
          shown = await exec(h.session, `
            const head = ${header};
            const done = ${tab("Completed")};
            return { header: head.textContent, completed: done ? done.textContent : "", rows: document.querySelectorAll('${PANEL} [role="row"]').length };`);
          if (shown.header.includes("All transfers finished") && Number(shown.completed.replace(/\D/g, "")) === end.completed) break;
          shown.late = true;
          await sleep(100);
        }
        expect(!shown.late, `the panel did not reach the engine's counts ${JSON.stringify(end)}: ${JSON.stringify(shown)}`);
        console.log(`     ${asked} requests answered during the upload; the panel shows "${shown.completed}", ${shown.rows} rows drawn`);
        expect(asked >= 1, "no request was answered during the upload");
        // Only the rows in view are drawn, however many jobs finished.
        expect(shown.rows > 0 && shown.rows < 60 && drawn < 60, `rows drawn: ${shown.rows} at the end, at most ${drawn} during the upload`);
      } finally {
        for (const l of loops) l.kill();
      }
    });
  } finally {
    await call("cancel_all_transfers", {}).catch(() => {});
    await settled(60).catch(() => {});
    await call("clear_transfers", { includeFailed: true }).catch(() => {});
    await call("update_settings", { settings: original }).catch(() => {});
    if (profileId) await call("delete_profile", { id: profileId }).catch(() => {});
    server.stop();
    if (existsSync(dialogs)) unlinkSync(dialogs);
  }
}
