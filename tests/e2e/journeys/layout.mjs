// Journeys of the window's layout against the S3 test server: the breadcrumb at the smallest
// window, pixel sizes of panels and previews, the sidebar's active rows in both themes (checked by
// pixels), the bucket menu's upload, the grid's keyboard scroll, the connection editor and toasts.
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { decodePng } from "../png.mjs";
import { tinyPdf } from "../pdf.mjs";

const pixel = (img, x, y) => {
  const i = (Math.round(y) * img.width + Math.round(x)) * img.channels;
  return [img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]];
};
const lum = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;
const isSolidBlue = ([r, g, b]) => b > r + 80 && b > g + 40;
const isGreen = ([r, g, b]) => g > r + 40 && g > b + 20;

export default async function layout(h) {
  const { journey, expect, exec, wd, sleep, call, env } = h;
  if (!h.services) return;
  const session = () => h.session;
  const s3 = { endpoint: process.env.S3_TEST_ENDPOINT, region: process.env.S3_TEST_REGION || "us-east-1", bucket: `ly-${Date.now().toString(36)}` };
  const dialogs = env.OSTREL_AUTOMATION_DIALOGS;
  const src = join(h.work, `layout-src-${s3.bucket}`);
  mkdirSync(src, { recursive: true });
  const files = ["doc.pdf", "quarterly-report-2024.xlsx", "deck.pptx", "letter.docx"];
  writeFileSync(join(src, "doc.pdf"), tinyPdf());
  for (const f of files.slice(1)) writeFileSync(join(src, f), "not really an office file\n");
  for (let i = 1; i <= 80; i++) files.push(`tile-${String(i).padStart(2, "0")}.txt`), writeFileSync(join(src, files.at(-1)), `${i}\n`);

  // Polls SCRIPT every 100 ms for TRIES × 100 ms of the clock, and never less than a minute.
  const waitFor = async (script, what, args = [], tries = 100) => {
    for (const deadline = Date.now() + Math.max(tries * 100, 60_000); Date.now() < deadline;) {
      const v = await exec(session(), script, args).catch(() => null);
      if (v) return v;
      await sleep(100);
    }
    throw new Error(`timed out: ${what}`);
  };
  const shot = async (name) => {
    const png = Buffer.from(await wd("GET", `/session/${session()}/screenshot`), "base64");
    if (process.env.OSTREL_E2E_SHOTS) {
      mkdirSync(process.env.OSTREL_E2E_SHOTS, { recursive: true });
      writeFileSync(join(process.env.OSTREL_E2E_SHOTS, `${name}.png`), png);
    }
    return decodePng(png);
  };
  const size = async (width, height) => {
    await wd("POST", `/session/${session()}/window/rect`, { width, height });
    await sleep(600);
  };
  // Waits for the new document: the one leaving carries a mark.
  const reload = async () => {
    await exec(session(), "window.__reloading = true; location.reload(); return true;");
    await waitFor(`return !window.__reloading && [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Layout S3"));`, "the connection after a reload");
  };
  // Clicks the sidebar's row of the connection once it is there.
  const openConnection = () =>
    waitFor(`const b = [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Layout S3"));
             if (!b) return null; b.click(); return true;`, "the connection to click");
  const clickText = (css, text) =>
    waitFor(`const b = [...document.querySelectorAll(arguments[0])].find((x) => x.textContent.trim() === arguments[1] || x.getAttribute("aria-label") === arguments[1] || (x.getAttribute("role") === "menuitem" && x.textContent.startsWith(arguments[1])));
             if (!b || b.disabled) return null; b.click(); return true;`, `${text} to click`, [css, text]);
  const wdClick = async (using, value) => {
    const el = Object.values(await wd("POST", `/session/${session()}/element`, { using, value }))[0];
    await wd("POST", `/session/${session()}/element/${el}/click`, {});
  };
  const GRID = '[role="grid"][aria-label^="Contents of "]';
  const dpr = async () => exec(session(), "return devicePixelRatio;");

  const original = await call("get_settings", {});
  const p = await call("create_profile", {
    input: { name: "Layout S3", region: s3.region, endpoint: s3.endpoint, auth: { type: "static" }, pathStyle: true, color: "blue",
             options: { allowInsecureHttp: true } },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  try {
    await call("create_bucket", { profileId: p.id, name: s3.bucket });
    await call("create_folder", { profileId: p.id, bucket: s3.bucket, parent: "", name: "projects" });
    await call("create_folder", { profileId: p.id, bucket: s3.bucket, parent: "projects/", name: "2024" });
    await call("create_folder", { profileId: p.id, bucket: s3.bucket, parent: "projects/2024/", name: "reports-2024" });
    await call("update_settings", { settings: { ...original, theme: "light", transfers: { ...original.transfers, remoteConflict: "overwrite" },
      ui: { ...original.ui, viewMode: "list", transferPanelOpen: true, sidebarWidth: 248 } } });
    await size(1280, 820);
    await reload();
    await openConnection();
    await waitFor(`return [...document.querySelectorAll('[role="row"]')].some((r) => r.textContent.includes(arguments[0]));`, "the bucket list", [s3.bucket]);

    await journey("the bucket menu's Upload here… opens the bucket and the upload picker", async () => {
      writeFileSync(dialogs, JSON.stringify({ pickFiles: files.map((f) => join(src, f)) }));
      await exec(session(), `const row = [...document.querySelectorAll('[role="row"]')].find((r) => r.textContent.includes(arguments[0]));
        const r = row.getBoundingClientRect();
        row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: r.left + 10, clientY: r.top + 5 })); return true;`, [s3.bucket]);
      await clickText('[role="menuitem"]', "Upload here…");
      const label = await waitFor(`const g = document.querySelector(arguments[0]); return g ? g.getAttribute("aria-label") : null;`, "the bucket opened", [GRID]);
      expect(label === `Contents of ${s3.bucket}/`, `listing ${label}`);
      await waitFor(`return document.querySelectorAll(arguments[0] + ' [role="row"][aria-selected]').length >= 12 && document.body.textContent.includes("All transfers finished");`,
        "the picked files uploaded", [GRID], 300);
      rmSync(dialogs, { force: true });
    });

    await journey("the Kind column shows common kinds whole", async () => {
      const cut = await waitFor(`const rows = [...document.querySelectorAll(arguments[0] + ' [role="row"][aria-selected]')];
        const cells = rows.map((r) => r.querySelectorAll('[role="gridcell"]')[1]).filter((c) => /XLSX|PPTX|DOCX|PDF/.test(c.textContent));
        return cells.length === 4 ? cells.filter((c) => c.scrollWidth > c.clientWidth + 1).map((c) => c.textContent).concat(["ok"]) : null;`,
        "the office rows", [GRID]);
      expect(cut.length === 1, `cut kinds ${JSON.stringify(cut.slice(0, -1))}`);
    });

    await journey("panels and previews have their pixel sizes; a PDF shows in its 384 px frame with Open", async () => {
      await exec(session(), `const row = [...document.querySelectorAll(arguments[0] + ' [role="row"][aria-selected]')].find((r) => r.textContent.startsWith("doc.pdf"));
        row.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 })); return true;`, [GRID]);
      await clickText('[role="toolbar"] button', "Properties");
      await exec(session(), `const b = [...document.querySelectorAll('section[aria-label="Transfers"] [role="tab"]')].find((t) => t.textContent.startsWith("Completed")); b && b.click(); return true;`);
      const m = await waitFor(`const a = document.querySelector('aside[aria-label="Properties"]');
        const box = a && a.querySelector('iframe[title="Preview of doc.pdf"]');
        if (!box) return null;
        const sep = document.querySelector('[role="separator"][aria-label="Resize sidebar"]');
        const grab = getComputedStyle(sep, "::before");
        const sl = sep.getBoundingClientRect();
        const strip = document.querySelector('nav[aria-label="Sidebar"] > div').getBoundingClientRect();
        const fold = document.querySelector('section[aria-label="Transfers"] button[aria-expanded]');
        const head = fold && fold.parentElement;
        const row = document.querySelector('section[aria-label="Transfers"] [role="row"]');
        const icon = document.querySelector(arguments[0] + ' [role="row"][aria-selected] svg');
        return { panel: a.getBoundingClientRect().width, pdf: box.tagName,
                 frame: box.tagName === "IFRAME" ? box.getBoundingClientRect().height : null,
                 open: [...a.querySelectorAll("button")].some((b) => b.textContent.includes("Open with default app")),
                 grab: [parseFloat(grab.left), parseFloat(grab.right)], sep: sl.width, strip: strip.height,
                 head: head ? head.getBoundingClientRect().height : null, row: row ? row.getBoundingClientRect().height : null,
                 icon: icon.getBoundingClientRect().width };`, "the properties panel with the PDF", [GRID]);
      expect(m.panel === 320, `properties panel ${m.panel} px`);
      expect(m.pdf === "IFRAME" && m.frame === 384 && m.open, `pdf preview ${JSON.stringify(m)}`);
      expect(m.sep === 1 && m.grab[0] === -4 && m.grab[1] === -4, `splitter ${m.sep} px, grab ${m.grab}`);
      expect(m.strip === 12, `sidebar strip ${m.strip} px`);
      expect(m.head === 32 && m.row === 44, `transfer header ${m.head}, row ${m.row}`);
      expect(m.icon === 16, `file icon ${m.icon} px`);
      await shot("properties-pdf");
    });

    await journey("the search shows its count while the properties panel is open", async () => {
      await size(920, 560);
      const filter = Object.values(await wd("POST", `/session/${session()}/element`, { using: "css selector", value: 'input[aria-label="Filter items in this folder"]' }))[0];
      await wd("POST", `/session/${session()}/element/${filter}/value`, { text: "tile\uE007" });
      const st = await waitFor(`const s = [...document.querySelectorAll('[role="status"]')].find((x) => x.textContent.startsWith("Scanned"));
        if (!s) return null;
        const count = [...s.querySelectorAll("span")].find((x) => x.textContent.includes(" found"));
        const r = count.getBoundingClientRect(), b = s.getBoundingClientRect();
        return { text: count.textContent, inside: r.right <= b.right + 0.5 && r.width > 20, whole: count.scrollWidth <= count.clientWidth + 1 };`, "the finished search");
      expect(st.text.includes("80 found") && st.inside && st.whole, `count ${JSON.stringify(st)}`);
      await wd("POST", `/session/${session()}/element/${filter}/value`, { text: "\uE00C" });
      await clickText('[role="toolbar"] button', "Properties");
      await size(1280, 820);
    });

    await journey("in the grid a keyboard move scrolls the focused tile into view", async () => {
      await clickText('[role="toolbar"] button', "Grid view");
      await waitFor(`const g = document.querySelector(arguments[0]); if (!g) return null; g.focus(); return true;`, "the grid", [GRID]);
      const grid = Object.values(await wd("POST", `/session/${session()}/element`, { using: "css selector", value: GRID }))[0];
      // The first End focuses the first tile, the second the last.
      await wd("POST", `/session/${session()}/element/${grid}/value`, { text: "\uE010\uE010" });
      let seen = null;
      for (let i = 0; i < 30 && !(seen && seen.inView); i++, await sleep(100))
        seen = await exec(session(), `const t = document.querySelector(arguments[0] + ' [data-key="tile-80.txt"]');
          const box = t && t.closest(".overflow-y-auto");
          const sel = [...document.querySelectorAll(arguments[0] + ' [aria-selected="true"]')].map((x) => x.dataset.key);
          if (!t || !box) return { tile: !!t, box: !!box, sel };
          const r = t.getBoundingClientRect(), b = box.getBoundingClientRect();
          return { inView: r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5, scrolled: box.scrollTop, sel, top: r.top, boxBottom: b.bottom,
                   active: document.activeElement && document.activeElement.getAttribute("role") };`, [GRID]);
      expect(seen.inView && seen.scrolled > 0, `last tile ${JSON.stringify(seen)}`);
      const names = await exec(session(), `const t = document.querySelector(arguments[0] + ' [data-key="quarterly-report-2024.xlsx"] [role="gridcell"]');
        return t.textContent;`, [GRID]);
      expect(names === "quarterly-report-2024.xlsx", `tile name ${names}`);
      await clickText('[role="toolbar"] button', "List view");
    });

    await journey("at the smallest window the current folder stays readable in the breadcrumb (screenshot by pixels)", async () => {
      await clickText('nav[aria-label="Breadcrumb"] button', s3.bucket);
      await waitFor(`const r = [...document.querySelectorAll('[role="row"][aria-selected]')].find((x) => x.textContent.startsWith("projects")); if (!r) return null;
        r.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })); return true;`, "projects");
      await waitFor(`const r = [...document.querySelectorAll('[role="row"][aria-selected]')].find((x) => x.textContent.startsWith("2024")); if (!r) return null;
        r.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })); return true;`, "2024");
      await waitFor(`const r = [...document.querySelectorAll('[role="row"][aria-selected]')].find((x) => x.textContent.startsWith("reports-2024")); if (!r) return null;
        r.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })); return true;`, "reports-2024");
      await waitFor(`return document.querySelector(arguments[0])?.getAttribute("aria-label").endsWith("/reports-2024/");`, "the deep folder", [GRID]);
      await size(920, 560);
      await sleep(400);
      const m = await exec(session(), `const nav = document.querySelector('nav[aria-label="Breadcrumb"]');
        const n = nav.getBoundingClientRect();
        const parts = [...nav.querySelectorAll("button, svg")].filter((e) => !e.closest("button") || e.tagName === "BUTTON")
          .map((e) => ({ what: e.getAttribute("aria-label") || e.textContent || e.tagName, r: e.getBoundingClientRect() }));
        const overlaps = [];
        for (let i = 0; i < parts.length; i++) for (let j = i + 1; j < parts.length; j++) {
          const a = parts[i].r, b = parts[j].r;
          if (a.width && b.width && a.left < b.right - 0.5 && b.left < a.right - 0.5) overlaps.push([parts[i].what, parts[j].what]);
        }
        const last = [...nav.querySelectorAll("button")].find((b) => b.textContent === "reports-2024");
        const label = last && last.querySelector("span");
        const badge = nav.querySelector('button [data-color]').getBoundingClientRect();
        const star = nav.querySelector('button[aria-label$="favorites"]').getBoundingClientRect();
        const lr = last.getBoundingClientRect();
        return { width: innerWidth, nav: n.width, overlaps, whole: label.scrollWidth <= label.clientWidth && label.getBoundingClientRect().width >= label.scrollWidth - 0.5, inside: lr.right <= n.right + 0.5,
                 last: { x: lr.left, y: lr.top, w: lr.width, h: lr.height }, badge: { x: badge.left + badge.width / 2, y: badge.top + badge.height / 2 },
                 star: { x: star.left, y: star.top, w: star.width, h: star.height }, hidden: !!nav.querySelector('button[aria-label="Show hidden path segments"]') };`);
      console.log(`     breadcrumb ${Math.round(m.nav)} px wide at a ${m.width} px window; earlier segments folded: ${m.hidden}`);
      const img = await shot("toolbar-min-size");
      console.log("     parts " + JSON.stringify(await exec(session(), `const nav = document.querySelector('nav[aria-label="Breadcrumb"]');
        return [nav.getBoundingClientRect().left, nav.scrollWidth, ...[...nav.children].map((e) => [e.tagName, Math.round(e.getBoundingClientRect().left), Math.round(e.getBoundingClientRect().width), getComputedStyle(e).flexShrink, getComputedStyle(e).minWidth])];`)));
      expect(m.overlaps.length === 0, `overlapping breadcrumb parts ${JSON.stringify(m.overlaps)}`);
      expect(m.whole && m.inside, `the current folder is cut: ${JSON.stringify(m)}`);
      const k = await dpr();
      // The current folder's label draws dark text on the light toolbar; the badge is blue; the star is drawn.
      let dark = 0;
      for (let x = m.last.x + 4; x < m.last.x + m.last.w - 4; x++) if (lum(pixel(img, x * k, (m.last.y + m.last.h / 2) * k)) < 110) dark++;
      expect(dark >= 10, `the current folder's label shows ${dark} dark pixels`);
      expect(isSolidBlue(pixel(img, m.badge.x * k, (m.badge.y + 4) * k)) || pixel(img, m.badge.x * k, (m.badge.y + 4) * k)[2] > 200,
        `badge pixel ${pixel(img, m.badge.x * k, (m.badge.y + 4) * k)}`);
      let starInk = 0;
      for (let y = m.star.y + 3; y < m.star.y + m.star.h - 3; y++)
        for (let x = m.star.x + 3; x < m.star.x + m.star.w - 3; x++) if (lum(pixel(img, x * k, y * k)) < 160) starInk++;
      expect(starInk >= 5, `the star shows ${starInk} drawn pixels`);
      await size(1280, 820);
    });

    await journey("the sidebar has one solid row, and the connection's badge and connected dot stay visible (light and dark, by pixels)", async () => {
      for (const theme of ["light", "dark"]) {
        const now = await call("get_settings", {});
        await call("update_settings", { settings: { ...now, theme } });
        await reload();
        await openConnection();
        await waitFor(`return [...document.querySelectorAll('[role="row"]')].some((r) => r.textContent.includes(arguments[0]));`, "the bucket list", [s3.bucket]);
        const m = await waitFor(`const rows = [...document.querySelectorAll('nav[aria-label="Sidebar"] li > button')];
          const conn = rows.find((b) => b.textContent.includes("Layout S3"));
          const dot = conn && conn.querySelector('[aria-label="Connected"]');
          if (!dot) return null;
          const all = rows.find((b) => b.textContent === "All buckets");
          const box = (e) => { const r = e.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; };
          return { rows: rows.map(box), current: rows.filter((b) => b.getAttribute("aria-current") === "page").length,
                   conn: box(conn), badge: box(conn.querySelector("[data-color]")), dot: box(dot), all: box(all), allIcon: box(all.querySelector("svg")) };`,
          "the connected dot");
        await sleep(300);
        const img = await shot(`sidebar-active-${theme}`);
        const k = await dpr();
        const at = (x, y) => pixel(img, x * k, y * k);
        const solid = m.rows.filter((r) => isSolidBlue(at(r.x + 3, r.y + r.h / 2))).length;
        expect(m.current === 2 && solid === 1, `${theme}: ${m.current} current rows, ${solid} solid`);
        expect(isSolidBlue(at(m.all.x + 3, m.all.y + m.all.h / 2)), `${theme}: All buckets is not the solid row`);
        const rowBg = at(m.conn.x + 3, m.conn.y + m.conn.h / 2);
        const badge = at(m.badge.x + m.badge.w / 2, m.badge.y + 2);
        expect(!isSolidBlue(rowBg) && Math.abs(lum(badge) - lum(rowBg)) > 45, `${theme}: badge ${badge} on row ${rowBg}`);
        const dot = at(m.dot.x + m.dot.w / 2, m.dot.y + m.dot.h / 2);
        expect(isGreen(dot), `${theme}: connected dot ${dot}`);
        let light = 0;
        for (let y = m.allIcon.y; y < m.allIcon.y + m.allIcon.h; y++)
          for (let x = m.allIcon.x; x < m.allIcon.x + m.allIcon.w; x++) if (lum(at(x, y)) > 200) light++;
        expect(light >= 8, `${theme}: the solid row's icon shows ${light} light pixels`);
      }
      const now = await call("get_settings", {});
      await call("update_settings", { settings: { ...now, theme: "light" } });
      await reload();
    });

    await journey("the connection editor keeps its footer in view with Advanced open; a pasted URL keeps its own scheme; counts settle when left", async () => {
      await size(920, 560);
      await wdClick("css selector", 'nav[aria-label="Sidebar"] button[aria-label="Add connection"]');
      await clickText('[role="menuitem"]', "New connection…");
      await waitFor(`return document.querySelector('[role="dialog"]');`, "the editor");
      const service = Object.values(await wd("POST", `/session/${session()}/element`, { using: "xpath", value: '//div[@role="dialog"]//label[text()="Service"]/following::button[1]' }))[0];
      await wd("POST", `/session/${session()}/element/${service}/click`, {});
      await clickText('[role="option"]', "Other S3-compatible");
      const endpoint = Object.values(await wd("POST", `/session/${session()}/element`, { using: "xpath", value: '//div[@role="dialog"]//label[text()="Endpoint URL"]/following::input[1]' }))[0];
      await wd("POST", `/session/${session()}/element/${endpoint}/value`, { text: "http://127.0.0.1:9000" });
      const v = await exec(session(), `return document.getElementById(document.evaluate('//div[@role="dialog"]//label[text()="Endpoint URL"]', document, null, 9, null).singleNodeValue.htmlFor).value;`);
      expect(v === "http://127.0.0.1:9000", `endpoint ${v}`);
      await clickText('[role="dialog"] button', "Advanced");
      const attempts = Object.values(await wd("POST", `/session/${session()}/element`, { using: "xpath", value: '//div[@role="dialog"]//label[text()="Request attempts"]/following::input[1]' }))[0];
      // Backspace over the 3, type 5, leave the field.
      await wd("POST", `/session/${session()}/element/${attempts}/value`, { text: "\uE010\uE0035\uE004" });
      const f = await exec(session(), `const d = document.querySelector('[role="dialog"]');
        const save = [...d.querySelectorAll("button")].find((b) => b.textContent.includes("Add connection"));
        const cancel = [...d.querySelectorAll("button")].find((b) => b.textContent === "Cancel");
        const input = document.getElementById(document.evaluate('//div[@role="dialog"]//label[text()="Request attempts"]', document, null, 9, null).singleNodeValue.htmlFor);
        const dr = d.getBoundingClientRect(), s = save.getBoundingClientRect(), c = cancel.getBoundingClientRect();
        const hit = document.elementFromPoint(s.left + s.width / 2, s.top + s.height / 2);
        return { attempts: input.value, scrolls: d.scrollHeight > d.clientHeight + 1, inView: s.bottom <= dr.bottom + 0.5 && c.bottom <= dr.bottom + 0.5 && s.top >= dr.top,
                 onTop: save.parentElement.contains(hit), hit: hit && hit.outerHTML.slice(0, 160), at: [s.left, s.top, innerHeight] };`);
      await shot("editor-advanced-min-size");
      await clickText('[role="dialog"] button', "Cancel").catch(() => {});
      await waitFor(`return !document.querySelector('[role="dialog"]');`, "the editor closed");
      await size(1280, 820);
      expect(f.attempts === "5", `attempts ${f.attempts}`);
      expect(f.inView && f.onTop, `footer ${JSON.stringify(f)}`);
    });

    await journey("a toast covers none of the transfer panel's controls", async () => {
      await waitFor(`const r = [...document.querySelectorAll('[role="row"]')].find((x) => x.textContent.includes(arguments[0])); if (!r) return null;
        r.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })); return true;`, "the bucket row", [s3.bucket]);
      await waitFor(`return document.querySelector('[role="toolbar"] button[aria-label="More actions"]');`, "the bucket open");
      await exec(session(), `const b = [...document.querySelectorAll('section[aria-label="Transfers"] [role="tab"]')].find((t) => t.textContent.startsWith("Completed")); b && b.click(); return true;`);
      await wdClick("css selector", '[role="toolbar"] button[aria-label="More actions"]');
      await clickText('[role="menuitem"]', "Copy S3 URI");
      await waitFor(`return document.querySelector('[data-sonner-toast][data-mounted="true"]');`, "a toast");
      await sleep(800);
      const r = await waitFor(`const t = document.querySelector("[data-sonner-toast]");
        if (!t) return null;
        const a = t.getBoundingClientRect();
        const hits = [...document.querySelectorAll('section[aria-label="Transfers"] button, section[aria-label="Transfers"] [role="tab"]')]
          .map((b) => [b.getAttribute("aria-label") || b.textContent, b.getBoundingClientRect()])
          .filter(([, r]) => r.width && a.left < r.right && r.left < a.right && a.top < r.bottom && r.top < a.bottom).map(([n]) => n);
        return { hits, bottom: a.bottom, panelTop: document.querySelector('section[aria-label="Transfers"]').getBoundingClientRect().top };`, "a toast");
      expect(r.hits.length === 0 && r.bottom <= r.panelTop, `the toast covers ${JSON.stringify(r)}`);
    });
  } finally {
    rmSync(dialogs, { force: true });
    await call("update_settings", { settings: original }).catch(() => {});
    await call("delete_profile", { id: p.id }).catch(() => {});
    await size(1280, 820).catch(() => {});
  }
}
