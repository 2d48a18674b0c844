// Journeys of the browser views against the S3 test server: uploads through the scripted pickers
// and the transfer panel, previews, a folder of 1,200 objects, keyboard shortcuts and the search.
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { deflateSync } from "node:zlib";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
// A 2x2 red RGB PNG.
function tinyPng() {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(2, 0);
  ihdr.writeUInt32BE(2, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.from([0, 255, 0, 0, 255, 0, 0]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat([row, row]))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// The request log of the S3 test server that answers on the endpoint's port.
function serverLog(endpoint) {
  const port = new URL(endpoint).port;
  const roots = [];
  for (const base of ["/dev/shm", process.env.TMPDIR || tmpdir()]) {
    if (!existsSync(base)) continue;
    for (const d of readdirSync(base)) {
      if (d.startsWith("ostrel-s3.")) roots.push(join(base, d));
      if (d.startsWith("ostrel-services.")) roots.push(join(base, d, "s3"));
    }
  }
  for (const r of roots) {
    try {
      if (readFileSync(join(r, "run", "port"), "utf8").trim() === port) return join(r, "log", "proxy.log");
    } catch {
      // not this one
    }
  }
  throw new Error(`no request log of the S3 test server on port ${port}`);
}

export default async function browser(h) {
  const { journey, expect, exec, wd, sleep, call, env } = h;
  if (!h.services) return;
  const s3 = {
    endpoint: process.env.S3_TEST_ENDPOINT,
    region: process.env.S3_TEST_REGION || "us-east-1",
    bucket: `br-${Date.now().toString(36)}`,
  };
  const dialogs = env.OSTREL_AUTOMATION_DIALOGS;
  const src = join(h.work, `browser-src-${s3.bucket}`);
  const bulk = join(src, "bulk");
  mkdirSync(bulk, { recursive: true });
  const noteText = "hello from the preview\nsecond line\n";
  writeFileSync(join(src, "notes.txt"), noteText);
  writeFileSync(join(src, "pixel.png"), tinyPng());
  const BULK = 1200;
  for (let i = 1; i <= BULK; i++) writeFileSync(join(bulk, `f${String(i).padStart(4, "0")}.txt`), `${i}\n`);

  const session = () => h.session;
  // Polls SCRIPT every 100 ms for TRIES × 100 ms of the clock, and never less than a minute (a
  // loaded machine stretches every step of the page).
  const waitFor = async (script, what, args = [], tries = 100) => {
    for (const deadline = Date.now() + Math.max(tries * 100, 60_000); Date.now() < deadline;) {
      const v = await exec(session(), script, args).catch(() => null);
      if (v) return v;
      await sleep(100);
    }
    const seen = await exec(
      session(),
      `const f = document.querySelector('main[aria-label="Browser"] footer');
       const st = document.querySelector('[role="status"]');
       const g = document.querySelector('[role="grid"]');
       return { footer: f && f.textContent, status: st && st.textContent, grid: g && g.getAttribute("aria-label") };`,
    ).catch(() => null);
    throw new Error(`timed out: ${what} (page: ${JSON.stringify(seen)})`);
  };
  const element = async (css) => Object.values(await wd("POST", `/session/${session()}/element`, { using: "css selector", value: css }))[0];
  const GRID = '[role="grid"][aria-label^="Contents of "]';
  const typeInto = async (css, text) => wd("POST", `/session/${session()}/element/${await element(css)}/value`, { text });
  const toGrid = async (text) => {
    // The listing may be replaced while it settles (after a reload): focus it once it is there.
    await waitFor(`const g = document.querySelector(arguments[0]); if (!g) return null; g.focus(); return true;`, "the folder listing to focus", [GRID]);
    await typeInto(GRID, text);
  };
  const shot = async (name) => {
    if (!process.env.OSTREL_E2E_SHOTS) return;
    mkdirSync(process.env.OSTREL_E2E_SHOTS, { recursive: true });
    writeFileSync(join(process.env.OSTREL_E2E_SHOTS, `${name}.png`), Buffer.from(await wd("GET", `/session/${session()}/screenshot`), "base64"));
  };
  const CTRL = "\uE009", NULL = "\uE000", HOME = "\uE011", DOWN = "\uE015", ENTER = "\uE007", ESC = "\uE00C";
  const rowsExpr = `[...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].map((r) => r.querySelector('[role="gridcell"]').textContent)`;

  const original = await call("get_settings", {});
  const p = await call("create_profile", {
    input: { name: "Browser S3", region: s3.region, endpoint: s3.endpoint, auth: { type: "static" }, pathStyle: true,
             options: { allowInsecureHttp: true }, defaultBucket: s3.bucket },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  try {
    await call("create_bucket", { profileId: p.id, name: s3.bucket });
    await call("update_settings", { settings: { ...original, transfers: { ...original.transfers, remoteConflict: "overwrite" }, ui: { ...original.ui, transferPanelOpen: true } } });
    await exec(session(), "window.__reloading = true; location.reload(); return true;");
    await waitFor(`return !window.__reloading && [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Browser S3"));`, "the connection");

    await journey("with no connection open the start screen offers to add or import connections", async () => {
      const start = await waitFor(
        `const m = document.querySelector('main[aria-label="Browser"]');
         const h = m && m.querySelector("h1");
         return h ? { heading: h.textContent, text: m.querySelector("p").textContent, buttons: [...m.querySelectorAll("button")].map((b) => b.textContent) } : null;`,
        "the start screen",
      );
      expect(start.heading === "Choose a connection", `heading ${start.heading}`);
      expect(start.text === "Pick a connection in the sidebar to browse its buckets.", `text ${start.text}`);
      expect(JSON.stringify(start.buttons) === '["Add connection","Import from AWS CLI","Import file"]', `buttons ${JSON.stringify(start.buttons)}`);
    });

    await exec(session(), `[...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Browser S3")).click(); return true;`);
    await waitFor(`return document.querySelector('${GRID}') && document.body.textContent.includes("This bucket is empty");`, "the empty bucket");

    await journey("files picked for upload finish in the transfer panel and the listing refreshes by itself", async () => {
      writeFileSync(dialogs, JSON.stringify({ pickFiles: [join(src, "notes.txt"), join(src, "pixel.png")] }));
      await toGrid(`${CTRL}u${NULL}`);
      const names = await waitFor(`const n = ${rowsExpr}; return n.length === 2 ? n : null;`, "the uploaded files listed without a refresh", [], 200);
      expect(JSON.stringify(names) === '["notes.txt","pixel.png"]', `rows ${JSON.stringify(names)}`);
      const panel = await waitFor(
        `const s = document.querySelector('section[aria-label="Transfers"]');
         if (!s || !s.textContent.includes("All transfers finished")) return null;
         const tab = [...s.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith("Completed"));
         tab.click();
         return { tab: tab.textContent };`,
        "the panel reporting all finished",
        [],
        200,
      );
      expect(panel.tab === "Completed 2", `completed tab ${panel.tab}`);
      const rows = await waitFor(
        `const rows = [...document.querySelectorAll('section[aria-label="Transfers"] [role="row"]')];
         return rows.length === 2 ? rows.map((r) => [r.getAttribute("aria-label"), r.querySelector('[role="img"]').getAttribute("aria-label"), r.textContent.includes("→ ${s3.bucket}/")]) : null;`,
        "two completed rows",
      );
      expect(rows.every((r) => r[1] === "Completed" && r[2]) && rows.map((r) => r[0]).sort().join() === "notes.txt,pixel.png", `rows ${JSON.stringify(rows)}`);
      rmSync(dialogs, { force: true });
    });

    await journey("a text file and a PNG are previewed in the properties panel", async () => {
      await toGrid(`${HOME} `);
      const text = await waitFor(
        `const pre = document.querySelector('aside[aria-label="Properties"] pre[aria-label="Preview of notes.txt"]'); return pre ? pre.textContent : null;`,
        "the text preview",
      );
      expect(text === noteText, `text ${JSON.stringify(text)}`);
      await toGrid(DOWN);
      const img = await waitFor(
        `const i = document.querySelector('aside[aria-label="Properties"] img[alt="Preview of pixel.png"]');
         return i && i.complete && i.naturalWidth > 0 ? { w: i.naturalWidth, h: i.naturalHeight, src: i.src.slice(0, 5) } : null;`,
        "the image preview",
      );
      expect(img.w === 2 && img.h === 2 && img.src === "blob:", `image ${JSON.stringify(img)}`);
      await shot("browser-preview");
      const size = await exec(session(), `const g = document.querySelector('aside[aria-label="Properties"] [role="group"][aria-label="Size"]'); return g ? g.textContent : null;`);
      expect(size && size.includes("bytes)"), `size row ${size}`);
    });

    await journey("metadata edited in the properties panel is saved on the object and shown", async () => {
      await toGrid(HOME);
      const panel = 'aside[aria-label="Properties"]';
      await waitFor(`return !!document.querySelector('${panel} pre[aria-label="Preview of notes.txt"]');`, "the details of notes.txt");
      await exec(session(), `[...document.querySelectorAll('${panel} button')].find((b) => b.textContent === "Edit metadata").click(); return true;`);
      await waitFor(`return !!document.querySelector('${panel} form[aria-label="Edit metadata"]');`, "the editor");
      await exec(session(), `[...document.querySelectorAll('${panel} button')].find((b) => b.textContent === "Add field").click(); return true;`);
      await typeInto(`${panel} input[aria-label="Metadata key 1"]`, "Color");
      await typeInto(`${panel} input[aria-label="Metadata value 1"]`, "red");
      await typeInto(`${panel} #meta-cacheControl`, "max-age=60");
      await exec(session(), `[...document.querySelectorAll('${panel} button')].find((b) => b.textContent === "Save").click(); return true;`);
      const shown = await waitFor(
        `const g = (n) => document.querySelector('${panel} [role="group"][aria-label="' + n + '"]');
         return !document.querySelector('${panel} form') && g("meta: color") ? { color: g("meta: color").textContent, cache: g("Cache-Control") && g("Cache-Control").textContent } : null;`,
        "the saved metadata in the details",
      );
      expect(shown.color.endsWith("red") && shown.cache && shown.cache.endsWith("max-age=60"), `shown ${JSON.stringify(shown)}`);
      const head = await call("head_object", { profileId: p.id, bucket: s3.bucket, key: "notes.txt" });
      expect(head.metadata.color === "red" && head.cacheControl === "max-age=60", `stored ${JSON.stringify(head.metadata)} ${head.cacheControl}`);
      await toGrid(" ");
      await waitFor(`return !document.querySelector('${panel}');`, "the panel closed");
    });

    await journey("a folder of 1,200 objects pages in with about a screenful of rows; select all, refresh, filter focus, Escape", async () => {
      // The transfer panel's counts by tab as the page has them: it applies the transfers' events
      // later than the queue settles when the machine is busy.
      const COUNTS = `const counts = Object.fromEntries([...document.querySelectorAll('section[aria-label="Transfers"] [role="tab"]')]
        .map((t) => [t.textContent.replace(/[\\d,\\s]+$/, ""), Number(t.textContent.replace(/\\D/g, ""))]));`;
      const completedBefore = await exec(session(), `${COUNTS} return counts.Completed;`);
      expect(Number.isFinite(completedBefore), `the transfer panel's Completed count: ${completedBefore}`);
      writeFileSync(dialogs, JSON.stringify({ pickFolders: [bulk] }));
      const paths = await call("pick_upload_folders", {});
      rmSync(dialogs, { force: true });
      await call("enqueue_uploads", { profileId: p.id, bucket: s3.bucket, prefix: "", paths, conflict: "overwrite" });
      // The page is busy with 1,200 transfers' events: a summary not answered within WebDriver's
      // script timeout is asked again, while the whole wait stays bounded.
      let summary = null;
      for (const deadline = Date.now() + 600_000; ;) {
        summary = await call("transfer_summary", {}).catch((e) => {
          if (!String(e).includes("script timeout")) throw e;
          console.log("    transfer_summary was not answered within the script timeout; asked again");
          return null;
        });
        if (summary && summary.queued + summary.running + summary.planning === 0) break;
        if (Date.now() > deadline) throw new Error(`uploads still pending: ${JSON.stringify(summary)}`);
        await sleep(100);
      }
      // The page refreshes the bucket's listings after the last finished upload it has applied,
      // after a quiet spell (COMPLETION_QUIET_MS, 400 ms) and at most every
      // COMPLETION_REFRESH_GAP_MS (2 s). Once it has applied them all, a timer of the page set for
      // both runs after the refresh's timer: from then on nothing refreshes the folder opened below
      // by itself, and the folder made elsewhere shows only by Ctrl+R.
      await waitFor(`${COUNTS} return counts.Active === 0 && counts.Queued === 0 && counts.Completed >= arguments[0];`,
        "the page's transfer panel to show every upload done", [completedBefore + BULK]);
      await h.execAsync(session(), "await new Promise((r) => setTimeout(r, 2400)); return true;");
      const panelRows = await exec(session(), `return document.querySelectorAll('section[aria-label="Transfers"] [role="row"]').length;`);
      expect(panelRows > 0 && panelRows < 40, `transfer rows in the page: ${panelRows}`);
      await waitFor(`return ${rowsExpr}[0] === "bulk";`, "the bulk folder listed", [], 100);
      await toGrid(`${HOME}${ENTER}`);
      const first = await waitFor(`const f = document.querySelector('main[aria-label="Browser"] footer'); const t = f ? f.textContent : ""; return /^0 folders, 1,?000 objects loaded · more available/.test(t) ? t : null;`, "the first page");
      const drawn = await exec(session(), `return document.querySelectorAll('${GRID} [role="row"][aria-selected]').length;`);
      expect(drawn > 10 && drawn < 80, `rows in the page for 1,000 entries: ${drawn}`);
      await exec(session(), `const s = document.querySelector('${GRID} .overflow-y-auto'); s.scrollTop = s.scrollHeight; return true;`);
      const all = await waitFor(`const f = document.querySelector('main[aria-label="Browser"] footer'); const t = f ? f.textContent : ""; return /^0 folders, 1,?200 objects/.test(t) && !t.includes("more available") ? t : null;`, "the second page");
      expect(!all.includes("Load next"), all);
      await exec(session(), `const s = document.querySelector('${GRID} .overflow-y-auto'); s.scrollTop = s.scrollHeight; return true;`);
      const last = await waitFor(`const n = [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].map((r) => r.querySelector('[role="gridcell"]').textContent); return n.includes("f1200.txt") ? n.length : null;`, "the last rows drawn");
      expect(last < 80, `rows in the page at the end: ${last}`);

      await toGrid(`${CTRL}a${NULL}`);
      await waitFor(`const f = document.querySelector('main[aria-label="Browser"] footer'); return f && f.textContent.includes(" · 1200 selected");`, "all selected");
      await toGrid(ESC);
      await waitFor(`const f = document.querySelector('main[aria-label="Browser"] footer'); return f && !f.textContent.includes("selected");`, "the selection cleared by Escape");

      await call("create_folder", { profileId: p.id, bucket: s3.bucket, parent: "bulk/", name: "made-elsewhere" });
      await sleep(300);
      const before = await exec(session(), `return document.querySelector('main[aria-label="Browser"] footer').textContent;`);
      expect(before.startsWith("0 folders"), `the new folder showed before a refresh: ${before}`);
      await toGrid(`${CTRL}r${NULL}`);
      await waitFor(`const f = document.querySelector('main[aria-label="Browser"] footer'); return f && /^1 folder, 1,?200 objects/.test(f.textContent);`, "the folder counted after Ctrl+R");
      await exec(session(), `document.querySelector('${GRID} .overflow-y-auto').scrollTop = 0; return true;`);
      await waitFor(`return ${rowsExpr}[0] === "made-elsewhere";`, "the new folder first in the list");

      await toGrid(`${CTRL}f${NULL}`);
      const focused = await waitFor(`const a = document.activeElement; return a && a.tagName === "INPUT" ? a.getAttribute("aria-label") : null;`, "the filter focused");
      expect(focused === "Filter items in this folder", `focused ${focused}`);
      const filterEl = Object.values(await wd("GET", `/session/${session()}/element/active`))[0];
      await wd("POST", `/session/${session()}/element/${filterEl}/value`, { text: "f11" });
      await waitFor(`const f = document.querySelector('main[aria-label="Browser"] footer'); return f && f.textContent.startsWith("0 folders, 100 objects matching filter");`, "the filtered folder");
      await wd("POST", `/session/${session()}/element/${filterEl}/value`, { text: ESC });
      await waitFor(`const f = document.querySelector('main[aria-label="Browser"] footer'); return f && /^1 folder, 1,?200 objects/.test(f.textContent);`, "the whole folder after Escape");
    });

    await journey("a bucket search typed quickly runs once; Stop ends a running search and says so", async () => {
      const log = serverLog(s3.endpoint);
      const searches = () =>
        readFileSync(log, "utf8")
          .split("\n")
          .filter((l) => l.includes(` /${s3.bucket}%3F`) && l.includes("list-type%3D2") && !l.includes("delimiter") && !l.includes("continuation-token")).length;
      const finished = `const s = document.querySelector('[role="status"]'); return s && s.textContent.startsWith("Scanned") && !document.querySelector('[aria-label="Search entire bucket from this folder"]') ? s.textContent : null;`;
      // Enter in the filter turns the search on; then two more keys typed quickly.
      await toGrid(`${CTRL}f${NULL}`);
      const filterEl = Object.values(await wd("GET", `/session/${session()}/element/active`))[0];
      await wd("POST", `/session/${session()}/element/${filterEl}/value`, { text: `f${ENTER}` });
      await waitFor(finished, "the search for f", [], 200);
      await sleep(1000);
      const started = searches();
      expect(started >= 1, `no search reached the server log (${log})`);
      // The two keys land in one task of the page, so a loaded machine cannot space them further
      // apart than the search's quiet spell (WebDriver's own key events may be).
      await exec(session(), `const input = document.querySelector('input[aria-label="Filter items in this folder"]');
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        for (const v of ["f0", "f01"]) { set.call(input, v); input.dispatchEvent(new Event("input", { bubbles: true })); }
        return true;`);
      await sleep(100);
      const status = await waitFor(
        `const s = document.querySelector('[role="status"]'); return s && s.textContent.startsWith("Scanned") && s.textContent.includes("“f01”") ? s.textContent : null;`,
        "the finished search",
        [],
        200,
      );
      expect(/^Scanned 1,?20\d keys under /.test(status) && status.includes(`under ${s3.bucket}/bulk/ for names containing “f01” — 100 found`), status);
      const names = await exec(session(), `return [...document.querySelectorAll('[role="grid"][aria-label^="Search results"] [role="row"]')].length;`);
      expect(names > 10 && names < 60, `result rows drawn ${names}`);
      await sleep(1000);
      expect(searches() - started === 1, `searches that listed the bucket: ${searches() - started}`);

      // Stop ends a running search, and the status says it stopped. Where Stop lands (before
      // the first listing or during it) is the machine's business, not the user's: a new query
      // is typed until Stop is pressed while the search still runs (it may finish first).
      let stopped = null;
      for (let attempt = 2; attempt <= 9 && !stopped; attempt++) {
        const query = `f0${attempt}`;
        const r = await h.execAsync(
          session(),
          `const [query] = arguments;
           const input = document.querySelector('input[aria-label="Filter items in this folder"]');
           Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, query);
           input.dispatchEvent(new Event("input", { bubbles: true }));
           const frame = () => new Promise((r) => requestAnimationFrame(r));
           const status = () => document.querySelector('[role="status"]');
           for (let i = 0; i < 100; i++) {
             const s = status();
             if (s && s.textContent.startsWith("Scanned") && s.textContent.includes("\u201c" + query + "\u201d")) return { finished: s.textContent };
             const stop = [...document.querySelectorAll("button")].find((b) => b.textContent === "Stop");
             if (stop) {
               stop.click();
               await frame();
               await frame();
               const s = status();
               return { stopped: s && s.textContent, stopButton: [...document.querySelectorAll("button")].some((b) => b.textContent === "Stop"),
                        spinner: !!(s && s.querySelector(".animate-spin")) };
             }
             await frame();
           }
           return null;`,
          [query],
        );
        expect(r.ok, `typing ${query}: ${JSON.stringify(r)}`);
        if (!r.ok.stopped) continue;  // the search finished before Stop could be pressed
        expect(r.ok.stopped.startsWith("Scanned ") && r.ok.stopped.includes(`for names containing “${query}”`), `status after Stop ${r.ok.stopped}`);
        expect(!r.ok.stopButton && !r.ok.spinner, `the search still shows as running after Stop: ${JSON.stringify(r.ok)}`);
        stopped = { query, status: r.ok.stopped };
      }
      expect(stopped, "every search finished before Stop could be pressed");
      await sleep(1000);
      const after = await exec(
        session(),
        `const s = document.querySelector('[role="status"]');
         return { status: s && s.textContent, stopButton: [...document.querySelectorAll("button")].some((b) => b.textContent === "Stop") };`,
      );
      // A page already under way when Stop was pressed changes neither the count nor the matches.
      expect(after.status === stopped.status && !after.stopButton,
        `a second after Stop: ${JSON.stringify(after)}, right after Stop: ${JSON.stringify(stopped.status)}`);
      await wd("POST", `/session/${session()}/element/${filterEl}/value`, { text: ESC });
      await waitFor(`return !!document.querySelector('${GRID}');`, "the folder back after Escape");
    });

    await journey("the size of the open folder is counted on request", async () => {
      const panel = 'aside[aria-label="Properties"]';
      await waitFor(`return !!document.querySelector('${GRID}');`, "the folder listing");
      await toGrid(`${ESC}${CTRL}i${NULL}`);
      await waitFor(`return [...document.querySelectorAll('${panel} button')].some((b) => b.textContent === "Calculate size");`, "the size button");
      const folder = await exec(session(), `return document.querySelector('${panel} [role="group"][aria-label="Folder"]').textContent;`);
      expect(folder.endsWith("bulk/"), `folder row ${folder}`);
      await exec(session(), `[...document.querySelectorAll('${panel} button')].find((b) => b.textContent === "Calculate size").click(); return true;`);
      const size = await waitFor(
        `const g = (n) => document.querySelector('${panel} [role="group"][aria-label="' + n + '"]');
         return g("Objects") ? { objects: g("Objects").textContent, total: g("Total size").textContent } : null;`,
        "the folder size",
      );
      expect(/1,?20[12]$/.test(size.objects), `objects ${size.objects}`);
      await shot("browser-folder-size");
      expect(/Total size[\d.]+ KB$/.test(size.total), `total ${size.total}`);
      await toGrid(`${CTRL}i${NULL}`);
      await waitFor(`return !document.querySelector('${panel}');`, "the panel closed");
    });

    await journey("Clear finished empties the completed transfers", async () => {
      await exec(session(), `[...document.querySelectorAll('section[aria-label="Transfers"] button')].find((b) => b.textContent === "Clear finished").click(); return true;`);
      const header = await waitFor(
        `const s = document.querySelector('section[aria-label="Transfers"]');
         return s && s.textContent.includes("No transfers") && !s.querySelector('[role="row"]') ? s.textContent : null;`,
        "the panel emptied",
      );
      expect(!header.includes("Clear finished"), header);
    });

    await journey("the view mode and the last place survive a reload", async () => {
      await waitFor(`return !!document.querySelector('${GRID}');`, "the folder listing");
      await toGrid(`${CTRL}2${NULL}`);
      await waitFor(`return !document.querySelector('${GRID} [role="columnheader"]');`, "the grid view");
      let saved;
      for (const deadline = Date.now() + 60_000; Date.now() < deadline;) {
        saved = await call("get_settings", {});
        if (saved.ui.viewMode === "grid" && saved.lastLocation && saved.lastLocation.prefix === "bulk/") break;
        await sleep(100);
      }
      expect(saved.ui.viewMode === "grid", `saved view mode ${saved.ui.viewMode}`);
      expect(saved.lastLocation && saved.lastLocation.bucket === s3.bucket && saved.lastLocation.prefix === "bulk/", `last place ${JSON.stringify(saved.lastLocation)}`);
      await exec(session(), "window.__reloading = true; location.reload(); return true;");
      const back = await waitFor(
        `const g = !window.__reloading && document.querySelector('${GRID}');
         return g && g.querySelector('[role="row"]') && !g.querySelector('[role="columnheader"]') ? g.getAttribute("aria-label") : null;`,
        "the folder in grid view after the reload",
        [],
        150,
      );
      expect(back === `Contents of ${s3.bucket}/bulk/`, `after reload ${back}`);
      await toGrid(`${CTRL}1${NULL}`);
      await waitFor(`return !!document.querySelector('${GRID} [role="columnheader"]');`, "the list view");
    });
  } finally {
    rmSync(dialogs, { force: true });
    await call("update_settings", { settings: original }).catch(() => {});
    await call("delete_profile", { id: p.id }).catch(() => {});
    rmSync(src, { recursive: true, force: true });
  }
}
