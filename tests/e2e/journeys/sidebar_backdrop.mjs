// The sidebar's backdrop blur: drawn at rest, left out while a transfer runs (the window then
// draws no filtered backdrop for each progress frame), and the sidebar looks the same either way
// (checked by pixels).
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { connectToStalling, startStalledUpload, startStallingServer } from "../stalling.mjs";
import { decodePng } from "../png.mjs";

export default async function sidebarBackdrop(h) {
  const { journey, expect, exec, wd, sleep, env } = h;
  const s = () => h.session;
  const dialogs = env.OSTREL_AUTOMATION_DIALOGS;
  if (!h.services || !dialogs) return;

  // Every upload stalls on this server, so the transfer stays running.
  const server = await startStallingServer(h, "backdrop-server");
  try {
    const { endpoint } = server;

    await journey("the sidebar's backdrop blur is left out while a transfer runs, and the sidebar looks the same (by pixels)", async () => {
      const p = await connectToStalling(h, endpoint, "Backdrop stall",
        { accessKeyId: "AKIDBACKDROPTEST0000", secretAccessKey: "backdrop-secret" });
      try {
        await wd("POST", `/session/${s()}/window/rect`, { width: 1280, height: 820 });
        // The page lists connections made through the bridge once it is loaded again.
        await exec(s(), "location.reload(); return true;");
        await sleep(600);
        const state = () => exec(s(), `const nav = document.querySelector('nav[aria-label="Sidebar"]');
          if (!nav) return null;
          const st = getComputedStyle(nav);
          const r = nav.getBoundingClientRect();
          return { filter: st.backdropFilter || st.webkitBackdropFilter || "none", focused: document.hasFocus(),
                   box: { x: r.left, y: r.top, w: r.width, h: r.height }, dpr: devicePixelRatio,
                   names: nav.textContent };`);
        const shot = async (name) => {
          const png = Buffer.from(await wd("GET", `/session/${s()}/screenshot`), "base64");
          if (process.env.OSTREL_E2E_SHOTS) {
            mkdirSync(process.env.OSTREL_E2E_SHOTS, { recursive: true });
            writeFileSync(join(process.env.OSTREL_E2E_SHOTS, `sidebar-${name}.png`), png);
          }
          return decodePng(png);
        };
        const waitForState = async (want, what) => {
          for (let i = 0; i < 100; i++) {
            // Null while the reloaded page has not drawn its sidebar yet.
            const st = await state();
            if (st && want(st)) return st;
            await sleep(100);
          }
          throw new Error(`timed out: ${what} (${JSON.stringify(await state())})`);
        };

        const rest = await waitForState((st) => st.names.includes("Backdrop stall") && st.filter.includes("blur"),
          "the blur at rest, with the new connection listed");
        expect(rest.focused, "the window has no focus: the blur is never drawn, nothing to compare");
        await sleep(300);
        const before = await shot("blurred");

        await startStalledUpload(h, p.id, "backdrop-upload.txt");
        const busy = await waitForState((st) => st.filter === "none", "the blur left out during the upload");
        expect(JSON.stringify(busy.box) === JSON.stringify(rest.box) && busy.names === rest.names,
          `the sidebar changed: ${JSON.stringify(rest.box)} ${JSON.stringify(busy.box)}`);
        await sleep(300);
        const during = await shot("plain");

        // The sidebar's pixels (its edges left aside): the background colour the same within a
        // step of rounding, and nearly every other pixel too (glyph edges may be smoothed another
        // way while the sidebar is a compositing layer of its own, for the blur).
        const k = rest.dpr;
        const ch = before.channels;
        let differ = 0, seen = 0;
        const where = { x0: Infinity, y0: Infinity, x1: -1, y1: -1 };
        const counts = [new Map(), new Map()];
        for (let y = Math.ceil((rest.box.y + 2) * k); y < Math.floor((rest.box.y + rest.box.h - 2) * k); y++) {
          for (let x = Math.ceil((rest.box.x + 2) * k); x < Math.floor((rest.box.x + rest.box.w - 2) * k); x++) {
            const i = (y * before.width + x) * ch;
            const d = Math.max(...[0, 1, 2].map((c) => Math.abs(before.pixels[i + c] - during.pixels[i + c])));
            seen++;
            [before, during].forEach((img, n) => {
              const key = `${img.pixels[i]},${img.pixels[i + 1]},${img.pixels[i + 2]}`;
              counts[n].set(key, (counts[n].get(key) || 0) + 1);
            });
            if (d > 2) {
              differ++;
              Object.assign(where, { x0: Math.min(where.x0, x), y0: Math.min(where.y0, y), x1: Math.max(where.x1, x), y1: Math.max(where.y1, y) });
            }
          }
        }
        const [bg0, bg1] = counts.map((m) => [...m.entries()].reduce((a, b) => (b[1] > a[1] ? b : a)));
        const [c0, c1] = [bg0, bg1].map(([key]) => key.split(",").map(Number));
        expect(seen > 10000, `only ${seen} pixels of the sidebar compared`);
        expect(bg0[1] > seen / 2 && c0.every((v, i) => Math.abs(v - c1[i]) <= 2),
          `background ${bg0[0]} (${bg0[1]} of ${seen} pixels) with the blur, ${bg1[0]} (${bg1[1]}) without`);
        expect(differ <= seen / 100, `${differ} of ${seen} sidebar pixels differ by more than 2, within ${JSON.stringify(where)}`);

        await h.call("cancel_all_transfers", {});
        await waitForState((st) => st.filter.includes("blur"), "the blur back once nothing is pending");
      } finally {
        await h.call("cancel_all_transfers", {}).catch(() => {});
        await h.call("clear_transfers", { includeFailed: true }).catch(() => {});
        await h.call("delete_profile", { id: p.id }).catch(() => {});
      }
    });
  } finally {
    server.stop();
  }
}
