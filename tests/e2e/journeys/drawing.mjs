// Journeys of what the window draws, against the S3 test server: the small dialogs show their
// fields and choices whole, a selected search result's folder line is readable, and the name
// sort of a program started under LANG=C.UTF-8 ignores case and accents.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { decodePng } from "../png.mjs";
import { pageDriver, uploadPicked } from "../page.mjs";
import { allProcesses } from "../webdriver.mjs";

const pixel = (img, x, y) => {
  const i = (Math.round(y) * img.width + Math.round(x)) * img.channels;
  return [img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]];
};
// WCAG's relative luminance and contrast ratio of two colours.
const channel = (c) => {
  const v = c / 255;
  return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
};
const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

export default async function drawing(h) {
  const { journey, expect, exec, wd, call, env } = h;
  if (!h.services) return;
  const session = () => h.session;
  const { waitFor } = pageDriver(h);
  const bucket = `dr-${Date.now().toString(36)}`;
  const name = "Drawing S3";
  const GRID = `[role="grid"][aria-label="Contents of ${bucket}/"]`;

  const shot = async (label) => {
    const png = Buffer.from(await wd("GET", `/session/${session()}/screenshot`), "base64");
    if (process.env.OSTREL_E2E_SHOTS) {
      mkdirSync(process.env.OSTREL_E2E_SHOTS, { recursive: true });
      writeFileSync(join(process.env.OSTREL_E2E_SHOTS, `${label}.png`), png);
    }
    return decodePng(png);
  };
  const dialogGone = () => waitFor(`return !document.querySelector('[role="dialog"]');`, "the dialog closed");
  const closeDialog = async () => {
    await exec(session(), `const b = [...document.querySelectorAll('[role="dialog"] button')].find((x) => x.textContent.trim() === "Cancel"); if (b) b.click(); return true;`);
    await dialogGone();
  };
  const rowOf = (key) => `return document.querySelector('${GRID} [role="row"][data-key="' + arguments[0] + '"]');`;
  const select = (key) => waitFor(`const r = (() => { ${rowOf()} })(); if (!r) return null;
    r.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 })); return r.getAttribute("aria-selected") === "true";`, `${key} selected`, [key]);

  const p = await call("create_profile", {
    input: { name, region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT,
             auth: { type: "static" }, pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: bucket },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  await call("create_bucket", { profileId: p.id, name: bucket });
  // Uploaded through the scripted file chooser: the root's files, then one file two folders down.
  const src = join(h.work, `drawing-${bucket}`);
  mkdirSync(src, { recursive: true });
  const upload = (names, prefix) => uploadPicked(h, { profileId: p.id, bucket, src, names: names, prefix });
  await upload(["zebra.txt", "\u00c9mile.txt", "apple.txt", "Banana.txt", "emu.txt"], "");
  await upload(["needle-report.txt"], "deep/down/");
  await exec(session(), "location.reload(); return true;");
  await waitFor(`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes(arguments[0]));`, "the connection", [name]);
  await exec(session(), `[...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes(arguments[0])).click(); return true;`, [name]);
  await waitFor(`return document.querySelectorAll('${GRID} [role="row"][data-key]').length > 0;`, "the bucket's entries");

  // The program's own environment, read from /proc: the process of this harness's HOME.
  const programEnv = () => {
    for (const { pid, comm } of allProcesses()) {
      if (comm !== "ostrel") continue;
      let vars;
      try {
        vars = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      } catch {
        continue;
      }
      if (vars.includes(`HOME=${env.HOME}`)) return Object.fromEntries(vars.filter(Boolean).map((v) => [v.slice(0, v.indexOf("=")), v.slice(v.indexOf("=") + 1)]));
    }
    return null;
  };
  const names = () => exec(session(), `return [...document.querySelectorAll('${GRID} [role="row"][data-key]')].map((r) => r.dataset.key);`);

  await journey("drawing: under LANG=C.UTF-8 the name sort ignores case and accents", async () => {
    const vars = programEnv();
    expect(vars, "the program's process was not found");
    expect(vars.LANG === "C.UTF-8" && !vars.LC_ALL && !vars.LC_COLLATE, `the program runs under LANG=${vars.LANG} LC_ALL=${vars.LC_ALL} LC_COLLATE=${vars.LC_COLLATE}`);
    const want = JSON.stringify(["deep/", "apple.txt", "Banana.txt", "\u00c9mile.txt", "emu.txt", "zebra.txt"]);
    await waitFor(`return document.querySelectorAll('${GRID} [role="row"][data-key]').length === 6;`, "the six entries");
    expect(JSON.stringify(await names()) === want, `order ${JSON.stringify(await names())}`);
  });

  // Every control of the open dialog is drawn whole: inside the dialog's scrolling body and not
  // covered at its lower edge; a text field's lower border is there in the pixels.
  const controlsWhole = async (label) => {
    await waitFor(`const d = document.querySelector('[role="dialog"]'); return d && !d.querySelector('[aria-busy="true"], .animate-spin') && d.getAnimations().every((a) => a.playState !== "running");`, `the ${label} dialog settled`);
    const found = await exec(session(), `const d = document.querySelector('[role="dialog"]');
      const body = d.querySelector("[data-dialog-body]") || d;
      const box = body.getBoundingClientRect();
      const out = [];
      for (const el of d.querySelectorAll('input:not([type="hidden"]):not([aria-hidden="true"]), textarea, button[role="radio"], button[role="checkbox"]')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0) continue;
        // A text field just inside its lower edge, a choice (small and round) at its middle.
        const text = el.tagName === "TEXTAREA" || (el.tagName === "INPUT" && !["radio", "checkbox"].includes(el.type));
        const hit = document.elementFromPoint(r.left + r.width / 2, text ? r.bottom - 3 : r.top + r.height / 2);
        const whole = r.top >= box.top && r.bottom <= box.bottom && !!hit && (hit === el || el.contains(hit) || (hit.closest("label") && hit.closest("label") === el.closest("label")));
        out.push({ what: el.getAttribute("aria-label") || (el.labels && el.labels[0] && el.labels[0].textContent) || el.closest("label")?.textContent || el.value || el.type,
                   text, whole, x: r.left + r.width / 2, bottom: r.bottom,
                   covering: hit ? hit.tagName + "." + String(hit.className).slice(0, 40) : null, rect: [r.left, r.top, r.width, r.height].map(Math.round), box: [box.top, box.bottom].map(Math.round) });
      }
      return out;`);
    const img = await shot(label);
    expect(found.length > 0, `no controls in the ${label} dialog`);
    for (const c of found) expect(c.whole, `${label}: ${c.what} is cut off (covered by ${c.covering}; at ${c.rect} in ${c.box})`);
    for (const c of found.filter((f) => f.text)) {
      const edge = pixel(img, c.x, c.bottom - 1);
      const below = pixel(img, c.x, c.bottom + 8);
      const diff = Math.abs(edge[0] - below[0]) + Math.abs(edge[1] - below[1]) + Math.abs(edge[2] - below[2]);
      expect(diff > 24, `${label}: the lower border of ${c.what} is not drawn (${edge} over ${below})`);
    }
    return found;
  };
  const grid = () => `document.querySelector('${GRID}')`;
  const press = (key, extra = {}) => exec(session(), `${grid()}.dispatchEvent(new KeyboardEvent("keydown", Object.assign({ key: arguments[0], bubbles: true, cancelable: true }, arguments[1]))); return true;`, [key, extra]);
  const menuItem = (text) => waitFor(`const m = [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find((b) => b.textContent.trim().startsWith(arguments[0]));
    if (!m) return null; m.click(); return true;`, `the menu item ${text}`, [text]);

  await journey("drawing: the fields of New folder, Rename and Delete and the choices of Copy to are drawn whole", async () => {
    await exec(session(), `window.dispatchEvent(new KeyboardEvent("keydown", { key: "N", ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true })); return true;`);
    await waitFor(`return !!document.querySelector('[role="dialog"] input');`, "the New folder dialog");
    await controlsWhole("new-folder");
    await closeDialog();

    await select("apple.txt");
    await press("F2");
    await waitFor(`return !!document.querySelector('[role="dialog"] input');`, "the Rename dialog");
    await controlsWhole("rename");
    await closeDialog();

    // A folder's deletion asks for the word typed into a field.
    await select("deep/");
    await press("Delete");
    await waitFor(`const d = document.querySelector('[role="dialog"]'); return d && d.querySelector("input") && !d.querySelector('[role="status"]');`, "the Delete dialog counted the folder");
    await controlsWhole("delete");
    await closeDialog();

    await select("apple.txt");
    await press("ContextMenu");
    await menuItem("Copy to");
    await waitFor(`return [...document.querySelectorAll('[role="dialog"] button[role="radio"]')].length === 2;`, "the Copy to dialog's choices");
    const copy = await controlsWhole("copy-to");
    expect(copy.some((c) => /Skip it/.test(c.what)) && copy.some((c) => /Replace it/.test(c.what)), `Copy to controls ${JSON.stringify(copy.map((c) => c.what))}`);
    await closeDialog();
  });

  await journey("drawing: a selected search result's folder line is readable on the selection colour", async () => {
    // The dialog closed by the last journey gives the focus back after it is gone: the query is
    // typed into the search field itself, not into whatever holds the focus.
    const { typeInto } = pageDriver(h);
    const searchField = `(//*[@role="toolbar"]//input)[1]`;
    // What a user waits for: the field on the page, enabled and taking the focus, which a dialog or
    // menu still open (or still holding the focus) keeps for itself.
    const focusSearchField = () => waitFor(`const f = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
      if (!f || f.disabled || f.getClientRects().length === 0) return false;
      f.focus();
      return document.activeElement === f;`, "the search field taking the focus", [searchField]).catch(async (e) => {
      const holder = await exec(session(), `const a = document.activeElement;
        const o = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]')].map((d) => d.getAttribute("role"));
        return { focus: a ? a.tagName + " " + (a.getAttribute("role") || "") + " " + (a.getAttribute("aria-label") || "") : null, open: o };`);
      throw new Error(`${e.message}: ${JSON.stringify(holder)}`);
    });
    await focusSearchField();
    await typeInto(searchField, "needle\uE007");
    const RESULTS = `[role="grid"][aria-label="Search results in ${bucket}/"]`;
    await waitFor(`return !!document.querySelector('${RESULTS} [role="row"][data-key="deep/down/needle-report.txt"]') && !document.querySelector('[role="status"] .animate-spin');`, "the search result");
    await waitFor(`const r = document.querySelector('${RESULTS} [role="row"][data-key="deep/down/needle-report.txt"]');
      r.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 })); return r.getAttribute("aria-selected") === "true";`, "the result selected");
    const at = await exec(session(), `const r = document.querySelector('${RESULTS} [role="row"][data-key="deep/down/needle-report.txt"]');
      const line = [...r.querySelectorAll("span")].find((s) => s.textContent === "deep/down/");
      const a = r.getBoundingClientRect(); const b = line.getBoundingClientRect(); const range = document.createRange(); range.selectNodeContents(line);
      const t = range.getBoundingClientRect();
      return { row: { x: a.left, y: a.top, h: a.height }, text: { x: t.left, y: t.top, w: t.width, h: t.height } };`);
    const img = await shot("search-selected");
    const bg = pixel(img, at.row.x + 3, at.row.y + at.row.h / 2);
    let best = 1;
    for (let y = Math.ceil(at.text.y); y < at.text.y + at.text.h; y++)
      for (let x = Math.ceil(at.text.x); x < at.text.x + at.text.w; x++) best = Math.max(best, contrast(pixel(img, x, y), bg));
    expect(best >= 3.5, `the folder line's best contrast on the selection is ${best.toFixed(2)}:1 (background ${bg})`);
    // The search is cleared from its field, once the field takes the focus again.
    await focusSearchField();
    await typeInto(searchField, "\uE00C");
  });

  await call("delete_profile", { id: p.id }).catch(() => {});
}
