// The listing under a real keyboard and mouse (xdotool): "Search the whole bucket" searches from
// the bucket's root, a place chosen in the sidebar takes the keys without a click on the list, the
// listing's body is a Tab stop and so are its column headers (Enter on one sorts), the Menu key
// and Shift+F10 open the context menu, window shortcuts work while a row's checkbox has the
// focus, Space ticks that checkbox, and an entry's tooltip never shows over a dialog.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pageDriver, uploadPicked } from "../../page.mjs";

export default async function realInputKeyboard(h) {
  const { journey, expect, exec, sleep, x, env, call } = h;
  if (!h.services) return;
  const session = () => h.session;
  const { waitFor } = pageDriver(h);

  const name = "Keys by hand";
  const bucket = `keys-${Date.now().toString(36)}`;
  const src = join(h.work, `real-input-${bucket}`);
  mkdirSync(src, { recursive: true });
  const p = await call("create_profile", {
    input: { name, region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT,
             auth: { type: "static" }, pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: bucket },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  await call("create_bucket", { profileId: p.id, name: bucket });
  const upload = (files, prefix) => uploadPicked(h, { profileId: p.id, bucket, src, names: files, prefix });
  await upload(["a.txt", "b.txt", "c.txt"], "");
  await upload(["x.txt"], "logs/");
  await upload(["needle-report.txt"], "archive/2024/");
  const fav = await call("add_favorite", { location: { profileId: p.id, bucket, prefix: "logs/" }, label: "Keyed logs" });

  const GRID = (prefix) => `[role="grid"][aria-label="Contents of ${bucket}/${prefix}"]`;
  const rowOf = (prefix, key) => [`return document.querySelector('${GRID(prefix)} [role="row"][data-key="' + arguments[0] + '"]');`, [key], `the row ${key}`];
  // The sidebar row labelled exactly so (a favorite's subtitle names its connection too).
  const sidebarButton = (text) => [`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => [...b.querySelectorAll("span")].some((s) => !s.children.length && s.textContent === arguments[0]));`, [text], `the sidebar's ${text}`];
  const selected = (prefix) => exec(session(), `return [...document.querySelectorAll('${GRID(prefix)} [role="row"][aria-selected="true"]')].map((r) => r.dataset.key);`);
  const active = () => exec(session(), `const a = document.activeElement;
    return { tag: a.tagName, role: a.getAttribute("role"), label: a.getAttribute("aria-label"), type: a.type || null, text: a.textContent.slice(0, 40) };`);
  const menuShown = (item) => waitFor(`return [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].some((m) => m.textContent.trim().startsWith(arguments[0]));`, `a context menu with ${item}`, [item]);
  const closeAll = async () => {
    for (let i = 0; i < 3; i++) {
      if (!(await exec(session(), `return !!document.querySelector('[role="menu"], [role="dialog"]');`))) return;
      x.key("Escape");
      await sleep(300);
    }
    expect(!(await exec(session(), `return !!document.querySelector('[role="menu"], [role="dialog"]');`)), "a menu or dialog stayed open");
  };
  const realJourney = (title, fn) =>
    journey(title, async () => {
      await closeAll();
      await x.calibrate();
      try {
        await fn();
      } catch (e) {
        if (process.env.OSTREL_E2E_SHOTS) {
          const png = Buffer.from(await h.wd("GET", `/session/${session()}/screenshot`), "base64");
          writeFileSync(join(process.env.OSTREL_E2E_SHOTS, `keyboard-${title.slice(12, 30).replace(/\W+/g, "-")}.png`), png);
        }
        throw e;
      }
    });

  await exec(session(), "location.reload(); return true;");
  await waitFor(sidebarButton(name)[0], "the connection", [name]);
  await x.calibrate();

  await realJourney("real input: Search the whole bucket finds a file outside the open folder", async () => {
    await x.click(...sidebarButton(name));
    await x.click(...rowOf("", "logs/"), { repeat: 2 });
    await waitFor(`return !!document.querySelector('${GRID("logs/")} [role="row"][data-key="logs/x.txt"]');`, "the folder logs/");
    await x.click(`return document.querySelector('[role="toolbar"] input');`, [], "the filter field");
    x.type("needle");
    // The keys reach the page after xdotool has sent them: the whole word first.
    await waitFor(`return document.body.textContent.includes("Nothing in this folder matches \u201cneedle\u201d.") && [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Search the whole bucket");`, "No matching items for the whole word, with its button");
    await x.click(`return [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Search the whole bucket");`, [], "Search the whole bucket");
    const RESULTS = `[role="grid"][aria-label="Search results in ${bucket}/"]`;
    await waitFor(`return !!document.querySelector('${RESULTS} [role="row"][data-key="archive/2024/needle-report.txt"]');`, "the match in archive/2024/", [], 200);
    const status = await waitFor(`const s = document.querySelector('[role="status"]'); return s && s.textContent.startsWith("Scanned") && !s.querySelector("button") ? s.textContent : null;`, "the finished search");
    expect(status.includes(`keys under ${bucket}/ for names containing \u201cneedle\u201d \u2014 1 found`), `status ${status}`);
    await x.click(`return document.querySelector('[role="toolbar"] input');`, [], "the filter field");
    x.key("Escape");
    await waitFor(`return !!document.querySelector('${GRID("logs/")}');`, "the folder back");
  });

  await realJourney("real input: after a place is chosen in the sidebar, the list's keys work without a click on it", async () => {
    await x.click(...sidebarButton(name));
    await waitFor(`return document.activeElement === document.querySelector('${GRID("")}');`, "the listing holding the keyboard");
    x.key("Home");
    await waitFor(`return document.querySelector('${GRID("")} [role="row"][aria-selected="true"]')?.dataset.key === "archive/";`, "the first entry selected by Home");
    x.key("End");
    await waitFor(`return document.querySelector('${GRID("")} [role="row"][aria-selected="true"]')?.dataset.key === "c.txt";`, "the last entry selected by End");
    x.key("ctrl+c");
    await waitFor(`return [...document.querySelectorAll("[data-sonner-toast]")].some((t) => t.textContent.includes("Copied 1 item"));`, "Copied 1 item");
    // The favorite's folder, chosen in the sidebar; Ctrl+V there without touching the list.
    await x.click(...sidebarButton("Keyed logs"));
    await waitFor(`return document.activeElement === document.querySelector('${GRID("logs/")}');`, "the favorite's listing holding the keyboard");
    x.key("ctrl+v");
    for (let i = 0; ; i++) {
      const keys = (await call("list_objects", { profileId: p.id, bucket, prefix: "logs/" })).objects.map((o) => o.key);
      if (keys.includes("logs/c.txt")) break;
      expect(i < 100, `Ctrl+V pasted nothing into logs/: ${JSON.stringify(keys)}`);
      await sleep(200);
    }
  });

  await realJourney("real input: Tab leaves the listing from its row, Shift+Tab comes back through its column headers, where Enter sorts, and the Menu key and Shift+F10 open the entry's context menu", async () => {
    await x.click(...sidebarButton(name));
    await x.click(...rowOf("", "b.txt"));
    const clicked = await x.until(() => selected(""), (s) => JSON.stringify(s) === '["b.txt"]');
    expect(JSON.stringify(clicked) === '["b.txt"]', `selected ${JSON.stringify(clicked)}`);
    const grid = await x.until(active, (a) => a.role === "grid");
    expect(grid.role === "grid", `after the click the focus is on ${JSON.stringify(grid)}`);
    // Tab goes on from the row clicked, past the headers above it: out of the listing.
    x.key("Tab");
    const next = await x.until(() => exec(session(), `const a = document.activeElement; return { inside: !!a.closest('${GRID("")}'), role: a.getAttribute("role"), text: a.textContent.slice(0, 30) };`), (n) => !n.inside, 3000);
    expect(!next.inside, `Tab stayed inside the listing on ${JSON.stringify(next)}`);
    // Back in: the headers are the listing's last stops, and Enter on one sorts by it.
    const header = (label) => `const a = document.activeElement; return a.getAttribute("role") === "columnheader" && a.textContent.trim() === "${label}";`;
    x.key("shift+Tab");
    await waitFor(header("Storage class"), "Shift+Tab on the Storage class header");
    x.key("Return");
    await waitFor(`return document.activeElement.getAttribute("aria-sort") === "ascending";`, "Enter on Storage class sorted by it");
    expect(JSON.stringify(await selected("")) === '["b.txt"]', `Enter on a header changed the selection: ${JSON.stringify(await selected(""))}`);
    for (const label of ["Last modified", "Size", "Kind", "Name"]) {
      x.key("shift+Tab");
      await waitFor(header(label), `Shift+Tab on the ${label} header`);
    }
    // Back to the name order the steps below count on.
    x.key("Return");
    await waitFor(`return document.activeElement.getAttribute("aria-sort") === "ascending";`, "Enter on Name sorted by it");
    x.key("shift+Tab");
    await waitFor(`return document.activeElement === document.querySelector('${GRID("")}');`, "Shift+Tab back on the listing");
    x.key("Down");
    await waitFor(`return document.querySelector('${GRID("")} [role="row"][aria-selected="true"]')?.dataset.key === "c.txt";`, "Down moved to c.txt");

    x.key("Menu");
    await menuShown("Rename");
    expect(JSON.stringify(await selected("")) === '["c.txt"]', `the Menu key selected ${JSON.stringify(await selected(""))}`);
    await closeAll();
    await waitFor(`return document.activeElement === document.querySelector('${GRID("")}');`, "the listing after the menu");
    x.key("Up");
    await waitFor(`return document.querySelector('${GRID("")} [role="row"][aria-selected="true"]')?.dataset.key === "b.txt";`, "Up moved to b.txt");
    x.key("shift+F10");
    await menuShown("Rename");
    await x.click(`return [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find((m) => m.textContent.trim().startsWith("Rename"));`, [], "Rename…");
    const title = await waitFor(`const d = document.querySelector('[role="dialog"] input'); return d ? d.value : null;`, "the rename dialog");
    expect(title === "b.txt", `Shift+F10's Rename… opened ${title}`);
    await closeAll();
  });

  await realJourney("real input: window shortcuts work while a row's checkbox has the focus", async () => {
    const settings = await call("get_settings", {});
    await call("update_settings", { settings: { ...settings, ui: { ...settings.ui, showCheckboxes: true, viewMode: "list" } } });
    try {
      await exec(session(), "location.reload(); return true;");
      await waitFor(sidebarButton(name)[0], "the connection after the reload", [name]);
      await x.calibrate();
      await x.click(...sidebarButton(name));
      await x.click(`return document.querySelector('${GRID("")} input[type="checkbox"][aria-label="Select a.txt"]');`, [], "a.txt's checkbox");
      await waitFor(`return document.activeElement && document.activeElement.getAttribute("aria-label") === "Select a.txt" && document.activeElement.checked;`, "the checked checkbox holding the focus");
      x.key("ctrl+2");
      await waitFor(`return !!document.querySelector('[role="toolbar"] button[aria-label="Grid view"][aria-pressed="true"]');`, "Ctrl+2 turning the grid view on");
      x.key("ctrl+1");
      await waitFor(`return !!document.querySelector('[role="toolbar"] button[aria-label="List view"][aria-pressed="true"]');`, "Ctrl+1 back to the list");
      // Space on the focused checkbox ticks or unticks it, and leaves the properties panel as it was.
      const box = `return document.querySelector('${GRID("")} input[type="checkbox"][aria-label="Select b.txt"]');`;
      const panel = () => exec(session(), `return !!document.querySelector('aside[aria-label="Properties"]');`);
      const panelBefore = await panel();
      await x.click(box, [], "b.txt's checkbox");
      await waitFor(`const b = (() => { ${box} })(); return document.activeElement === b && b.checked;`, "b.txt's checkbox ticked and focused");
      x.key("space");
      await waitFor(`const b = (() => { ${box} })(); return document.activeElement === b && !b.checked;`, "Space unticking the checkbox");
      x.key("space");
      await waitFor(`const b = (() => { ${box} })(); return document.activeElement === b && b.checked;`, "Space ticking it again");
      expect((await selected("")).includes("b.txt"), `selected after Space ${JSON.stringify(await selected(""))}`);
      expect((await panel()) === panelBefore, "Space on the checkbox toggled the properties panel");
    } finally {
      const now = await call("get_settings", {});
      await call("update_settings", { settings: { ...now, ui: { ...now.ui, showCheckboxes: settings.ui.showCheckboxes ?? false, viewMode: "list" } } });
      await exec(session(), "location.reload(); return true;").catch(() => {});
      await waitFor(sidebarButton(name)[0], "the connection after the reload", [name]);
      await x.calibrate();
    }
  });

  await realJourney("real input: an entry's tooltip shows where the pointer rests and never over a dialog", async () => {
    await x.click(...sidebarButton(name));
    const titled = await exec(session(), `return document.querySelectorAll('${GRID("")} [title]').length;`);
    expect(titled === 0, `${titled} entries carry a system tooltip`);
    const r = await x.rect(...rowOf("", "a.txt"));
    const [sx, sy] = x.screen(r.x + 60, r.y + r.height / 2);
    x.run("mousemove", sx, sy, "sleep", 0.05, "mousemove", sx + 2, sy);
    await waitFor(`const t = document.querySelector("[data-entry-tip]"); return t && t.textContent === "a.txt";`, "the tooltip of a.txt");
    // A press selects the row and takes the tooltip away; F2 opens the rename dialog over the listing.
    x.run("click", 1);
    await waitFor(`return !document.querySelector("[data-entry-tip]");`, "the tooltip gone after the press");
    x.key("F2");
    await waitFor(`return !!document.querySelector('[role="dialog"] input');`, "the rename dialog");
    x.run("mousemove", sx + 4, sy, "sleep", 0.05, "mousemove", sx + 6, sy);
    await sleep(1500);
    expect(!(await exec(session(), `return !!document.querySelector("[data-entry-tip]");`)), "a tooltip showed over the dialog");
    await closeAll();
  });

  await call("remove_favorite", { id: fav.id }).catch(() => {});
  await call("delete_profile", { id: p.id }).catch(() => {});
}
