// The picture of the main window in the README: a connection to the S3 test server with a bucket
// of a few folders and files, one file's properties and the finished uploads in the transfer
// panel. Runs only when OSTREL_E2E_WINDOW_SHOT names the PNG to write (relative paths from the
// repository); with ImageMagick's `convert` installed the picture is scaled to 1024 pixels wide
// and reduced to a palette.
//   OSTREL_E2E_ONLY=window_shot OSTREL_E2E_WINDOW_SHOT=docs/screenshot.png \
//     scripts/with-services.sh ... (as scripts/test.sh starts the journeys)
import { mkdirSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { dirname, join, resolve } from "node:path";
import { coloursIn, decodePng } from "../png.mjs";

export default async function windowShot(h) {
  const out = process.env.OSTREL_E2E_WINDOW_SHOT;
  if (!out || !h.services) return;
  const { journey, expect, exec, wd, sleep, call, env } = h;
  const target = resolve(h.root, out);
  const bucket = "project-assets";
  const src = join(h.work, "window-shot");
  const files = {
    "README.md": "# Project assets\n\nLogos, reports and the launch photos.\nAsk Dana before replacing a logo.\n",
    "budget-2026.csv": "quarter,planned,spent\nQ1,12000,11250\nQ2,14000,9800\n",
    "launch-notes.txt": "Launch checklist\n- press kit\n- photos\n",
    "release.json": '{ "version": "2.4.0", "channel": "stable" }\n',
  };
  mkdirSync(src, { recursive: true });
  for (const [name, text] of Object.entries(files)) writeFileSync(join(src, name), text);

  const waitFor = async (script, what, args = [], tries = 200) => {
    for (let i = 0; i < tries; i++) {
      const v = await exec(h.session, script, args).catch(() => null);
      if (v) return v;
      await sleep(100);
    }
    throw new Error(`timed out: ${what}`);
  };
  const GRID = '[role="grid"][aria-label^="Contents of "]';
  const original = await call("get_settings", {});
  const p = await call("create_profile", {
    input: { name: "Local S3 server", region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT,
             auth: { type: "static" }, pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: bucket, color: "teal" },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  try {
    await journey("the main window shows a bucket, a file's properties and finished uploads (README picture)", async () => {
      await call("create_bucket", { profileId: p.id, name: bucket }).catch((e) => {
        if (!String(e.message).includes("already_exists")) throw e;
      });
      for (const f of ["logos", "photos", "reports"]) await call("create_folder", { profileId: p.id, bucket, parent: "", name: f });
      await call("update_settings", { settings: { ...original, theme: "light", ui: { ...original.ui, transferPanelOpen: true } } });
      await wd("POST", `/session/${h.session}/window/rect`, { width: 1280, height: 820 });
      await exec(h.session, "location.reload(); return true;");
      await sleep(300);
      await waitFor(`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Local S3 server"));`,
        "the connection in the sidebar");
      await exec(h.session, `[...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Local S3 server")).click(); return true;`);
      await waitFor(`const g = document.querySelector('${GRID}'); return g && g.querySelectorAll('[role="row"][aria-selected]').length === 3;`,
        "the bucket's three folders");
      // Uploaded while the page listens, so the transfer panel lists them.
      writeFileSync(env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFiles: Object.keys(files).map((n) => join(src, n)) }));
      const paths = await call("pick_upload_files", {});
      rmSync(env.OSTREL_AUTOMATION_DIALOGS, { force: true });
      await call("enqueue_uploads", { profileId: p.id, bucket, prefix: "", paths, conflict: "overwrite" });
      await waitFor(`const g = document.querySelector('${GRID}'); return g && g.querySelectorAll('[role="row"][aria-selected]').length === 7;`,
        "the bucket's three folders and four files");
      // Select README.md (after the folders) and show its properties with the preview.
      const row = await waitFor(
        `return [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].find((r) => r.textContent.includes("README.md"));`,
        "the README.md row");
      await wd("POST", `/session/${h.session}/element/${Object.values(row)[0]}/click`, {});
      await exec(h.session, `document.querySelector('${GRID}').focus(); return true;`);
      await wd("POST", `/session/${h.session}/actions`, {
        actions: [{ type: "key", id: "kb", actions: [{ type: "keyDown", value: "\uE009" }, { type: "keyDown", value: "i" },
                                                     { type: "keyUp", value: "i" }, { type: "keyUp", value: "\uE009" }] }],
      });
      await waitFor(`return !!document.querySelector('aside[aria-label="Properties"] pre[aria-label="Preview of README.md"]');`, "the preview of README.md");
      await waitFor(`const s = document.querySelector('section[aria-label="Transfers"]'); return s && s.textContent.includes("All transfers finished");`,
        "the transfer panel");
      await exec(h.session, `const t = [...document.querySelectorAll('section[aria-label="Transfers"] [role="tab"]')].find((x) => x.textContent.startsWith("Completed")); t.click(); return true;`);
      await waitFor(`return document.querySelectorAll('section[aria-label="Transfers"] [role="row"]').length === 4;`, "the four finished uploads in the panel");
      await exec(h.session, "document.activeElement && document.activeElement.blur && document.activeElement.blur(); return true;");
      await sleep(800);  // tooltips and toasts fade

      const rects = await exec(h.session, `
        const r = (s) => { const e = document.querySelector(s); if (!e) return null; const b = e.getBoundingClientRect(); return { x: b.x, y: b.y, width: b.width, height: b.height }; };
        return { sidebar: r('nav[aria-label="Sidebar"]'), grid: r('${GRID}'), properties: r('aside[aria-label="Properties"]'),
                 transfers: r('section[aria-label="Transfers"]'), width: window.innerWidth, height: window.innerHeight };`);
      const png = Buffer.from(await wd("GET", `/session/${h.session}/screenshot`), "base64");
      const img = decodePng(png);
      expect(img.width === rects.width && img.height === rects.height, `picture ${img.width}x${img.height}, page ${rects.width}x${rects.height}`);
      // Every part was painted: text and icons make many colours, an unpainted area one.
      for (const part of ["sidebar", "grid", "properties", "transfers"]) {
        expect(rects[part], `no ${part} on the page`);
        const n = coloursIn(img, rects[part]);
        expect(n >= 20, `the ${part} shows ${n} colours`);
      }
      mkdirSync(dirname(target), { recursive: true });
      const tmp = `${target}.tmp.png`;
      writeFileSync(tmp, png);
      const conv = spawnSync("convert", [tmp, "-resize", "1024x", "-strip", "-colors", "128", `PNG8:${target}`], { encoding: "utf8" });
      if (conv.error || conv.status !== 0) renameSync(tmp, target);
      else rmSync(tmp, { force: true });
      console.log(`     wrote ${target} (${statSync(target).size} bytes)`);
    });
  } finally {
    rmSync(env.OSTREL_AUTOMATION_DIALOGS, { force: true });
    await call("update_settings", { settings: original }).catch(() => {});
    await call("delete_profile", { id: p.id }).catch(() => {});
    rmSync(src, { recursive: true, force: true });
  }
}
