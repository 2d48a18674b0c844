// The window under a real window manager, used with a real mouse and keyboard (xdotool): the
// toolbar's controls, the breadcrumb, the filter field, the sidebar, a context menu and a
// dialog answer real presses, and only the empty toolbar area moves and maximizes the window.
import { existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export default async function realInputWindow(h) {
  const { journey, expect, exec, sleep, x, env } = h;
  const session = () => h.session;
  const waitFor = async (script, what, args = [], tries = 100) => {
    for (let i = 0; i < tries; i++) {
      const v = await exec(session(), script, args).catch(() => null);
      if (v) return v;
      await sleep(100);
    }
    throw new Error(`timed out: ${what}`);
  };
  const TOOLBAR = '[role="toolbar"][aria-label="Toolbar"]';
  const toolButton = (label) => [`return document.querySelector('${TOOLBAR} button[aria-label="' + arguments[0] + '"]');`, [label], `the toolbar button ${label}`];
  const clickTool = async (label, opts) => {
    const [s, a, w] = toolButton(label);
    return x.click(s, a, w, opts);
  };
  // The window stays where it was, at its size, and the pointer is not stuck to it.
  const stays = async (g0, what) => {
    await sleep(250);
    const g = x.geometry();
    expect(g.x === g0.x && g.y === g0.y && g.width === g0.width && g.height === g0.height,
      `the window moved or changed size after ${what}: ${JSON.stringify(g0)} -> ${JSON.stringify(g)}`);
    x.run("mousemove_relative", "--sync", 37, 23);
    await sleep(150);
    const g2 = x.geometry();
    expect(g2.x === g0.x && g2.y === g0.y, `the window follows the pointer after ${what}: ${JSON.stringify(g2)}`);
  };
  const dialogOpen = () => exec(session(), `const d = document.querySelector('[role="dialog"], [role="alertdialog"]'); return d ? (d.getAttribute("aria-label") || (d.querySelector("h2") || d).textContent.slice(0, 80)) : null;`);
  const dialogButton = (text) => [`return [...document.querySelectorAll('[role="dialog"] button, [role="alertdialog"] button')].find((b) => b.textContent.trim() === arguments[0]);`, [text], `the dialog button ${text}`];
  const menuItem = (text) => [`return [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find((b) => b.textContent.trim().startsWith(arguments[0]));`, [text], `the menu item ${text}`];
  // An empty point of the toolbar: in the breadcrumb's free space, or between the controls.
  const emptyToolbarPoint = () => waitFor(`
    const tb = document.querySelector('${TOOLBAR}');
    const nav = tb && tb.querySelector('nav[aria-label="Breadcrumb"]');
    if (!tb) return null;
    const y = tb.getBoundingClientRect().top + tb.getBoundingClientRect().height / 2;
    for (const area of [nav, tb].filter(Boolean)) {
      const b = area.getBoundingClientRect();
      for (let px = b.right - 6; px > b.left + 6; px -= 3) {
        const hit = document.elementFromPoint(px, y);
        if (hit === area && document.elementFromPoint(px - 3, y) === area && document.elementFromPoint(px + 3, y) === area) return [px, y];
      }
    }
    return null;`, "an empty point of the toolbar");

  const name = "Real input S3";
  const bucket = `ri-${Date.now().toString(36)}`;
  const dialogs = env.OSTREL_AUTOMATION_DIALOGS;
  const src = join(h.work, "real-input-src");
  mkdirSync(src, { recursive: true });
  writeFileSync(join(src, "alpha report.txt"), "alpha\n");

  // Each journey starts with no menu, tooltip or dialog open and the page's origin measured afresh.
  const fresh = async () => {
    x.key("Escape");
    await sleep(100);
    x.key("Escape");
    await sleep(200);
    await x.calibrate();
  };
  const realJourney = async (title, fn) => {
    const t0 = Date.now();
    await journey(title, async () => {
      await fresh();
      await fn();
    });
    console.log(`     ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  };

  await x.calibrate();

  // Without the S3 test server there is only the empty toolbar: its move and maximize.
  if (h.services) {
    const p = await h.call("create_profile", {
      input: { name, region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT,
               auth: { type: "static" }, pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: bucket },
      credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
    });
    await h.call("create_bucket", { profileId: p.id, name: bucket });
    await h.call("create_folder", { profileId: p.id, bucket, parent: "", name: "docs" });
    await exec(session(), "location.reload(); return true;");
    await waitFor(`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes(arguments[0]));`, "the connection", [name]);
    await x.calibrate();
    const GRID = `[role="grid"][aria-label^="Contents of ${bucket}/"]`;
    const rowOf = (text) => [`return [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].find((r) => [arguments[0], arguments[0] + "/"].includes(r.querySelector('[role="gridcell"]').textContent));`, [text], `the row ${text}`];
    const rows = () => exec(session(), `return [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].map((r) => r.querySelector('[role="gridcell"]').textContent);`);

    await realJourney("real input: a click on a connection in the sidebar opens it", async () => {
      const g0 = x.geometry();
      await x.click(`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes(arguments[0]));`, [name], "the connection");
      await waitFor(`return [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].length === 1;`, "the bucket's listing");
      await stays(g0, "a click in the sidebar");
    });

    await realJourney("real input: the Upload button opens its menu and the menu's item uploads the picked file", async () => {
      const g0 = x.geometry();
      writeFileSync(dialogs, JSON.stringify({ pickFiles: [join(src, "alpha report.txt")] }));
      try {
        await clickTool("Upload");
        await waitFor(`return !!document.querySelector('[role="menu"]');`, "the Upload menu");
        await x.click(...menuItem("Upload files"));
        await waitFor(`return [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].some((r) => r.textContent.includes("alpha report.txt"));`, "the uploaded file in the listing", [], 200);
      } finally {
        rmSync(dialogs, { force: true });
      }
      await stays(g0, "the Upload menu");
    });

    await realJourney("real input: every toolbar button answers a click, and none moves the window", async () => {
      const g0 = x.geometry();
      await x.click(...rowOf("alpha report.txt"));
      await waitFor(`return document.querySelector('${GRID} [role="row"][aria-selected="true"]');`, "the selected row");
      await x.clicks();
      const labels = ["Refresh", "Properties", "Properties", "Grid view", "List view"];
      for (const label of labels) await clickTool(label);
      const got = await x.clicks(labels.length);
      expect(JSON.stringify(got) === JSON.stringify(labels),
        `clicks that arrived ${JSON.stringify(got)}`);
      const panelOpen = () => exec(session(), `return !!document.querySelector('aside[aria-label="Properties"]');`);
      const wasOpen = await panelOpen();
      await clickTool("Properties");
      await waitFor(`return !!document.querySelector('aside[aria-label="Properties"]') === arguments[0];`,
        "the properties panel toggled", [!wasOpen]);
      await clickTool("Grid view");
      await waitFor(`return document.querySelector('${TOOLBAR} button[aria-label="Grid view"][aria-pressed="true"]');`, "the grid view on");
      await clickTool("List view");
      await waitFor(`return document.querySelector('${TOOLBAR} button[aria-label="List view"][aria-pressed="true"]');`, "the list view on");
      await clickTool("Properties");

      // Share link opens its dialog; the dialog's Close button closes it.
      await x.click(...rowOf("alpha report.txt"));
      await clickTool("Share link");
      await waitFor(`return !!document.querySelector('[role="dialog"]');`, "the share dialog");
      await x.click(...dialogButton("Close"));
      await waitFor(`return !document.querySelector('[role="dialog"]');`, "the share dialog closed");

      // Delete asks first; its Cancel keeps the file.
      await x.click(...rowOf("alpha report.txt"));
      await clickTool("Delete");
      await waitFor(`return !!document.querySelector('[role="dialog"], [role="alertdialog"]');`, "the delete confirmation");
      await x.click(...dialogButton("Cancel"));
      await waitFor(`return !document.querySelector('[role="dialog"], [role="alertdialog"]');`, "the confirmation closed");
      expect((await rows()).includes("alpha report.txt"), `rows after Cancel ${JSON.stringify(await rows())}`);

      // Download saves the selected file into the chosen folder.
      const dl = join(h.work, "real-input-downloads");
      mkdirSync(dl, { recursive: true });
      writeFileSync(dialogs, JSON.stringify({ pickFolder: dl }));
      try {
        await x.click(...rowOf("alpha report.txt"));
        await clickTool("Download");
        let there = false;
        for (let i = 0; i < 100 && !there; i++) {
          there = existsSync(join(dl, "alpha report.txt"));
          if (!there) await sleep(100);
        }
        expect(there, "the file was not downloaded");
      } finally {
        rmSync(dialogs, { force: true });
      }

      // More actions opens its menu; Escape closes it.
      await clickTool("More actions");
      await waitFor(`return !!document.querySelector('[role="menu"]');`, "the More actions menu");
      // Escape closes it once the menu holds the focus (it takes it a moment after it shows).
      let closed = false;
      for (let i = 0; i < 5 && !closed; i++) {
        x.key("Escape");
        closed = await waitFor(`return !document.querySelector('[role="menu"]');`, "the menu closed", [], 10).catch(() => false);
      }
      expect(closed, "Escape did not close the menu");
      await stays(g0, "the toolbar's buttons");
    });

    await realJourney("real input: New folder's dialog takes a typed name and its Create button makes the folder", async () => {
      const g0 = x.geometry();
      await clickTool("New folder");
      await waitFor(`return document.activeElement && document.activeElement.tagName === "INPUT" && document.activeElement.closest('[role="dialog"]');`, "the name field");
      x.key("ctrl+a");
      x.type("by-hand");
      // The keys reach the page after xdotool has sent them.
      await waitFor(`const i = document.activeElement; return !!i && i.tagName === "INPUT" && i.value === "by-hand";`, "the typed name");
      await x.click(...dialogButton("Create"));
      await waitFor(`return !document.querySelector('[role="dialog"]');`, "the dialog closed");
      await waitFor(`return [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].some((r) => r.textContent.includes("by-hand"));`,
        "the new folder in the listing", [], 300);
      await stays(g0, "the dialog");
    });

    await realJourney("real input: a double-click opens a folder; the breadcrumb, Back and Forward navigate", async () => {
      const g0 = x.geometry();
      await x.click(...rowOf("docs"), { repeat: 2 });
      const inDocs = `return !!document.querySelector('[role="grid"][aria-label="Contents of ${bucket}/docs/"]');`;
      const atRoot = `return !!document.querySelector('[role="grid"][aria-label="Contents of ${bucket}/"]');`;
      await waitFor(inDocs, "the folder docs/");
      await x.click(`return [...document.querySelectorAll('nav[aria-label="Breadcrumb"] button')].find((b) => b.textContent.trim() === arguments[0]);`, [bucket], "the bucket's crumb");
      await waitFor(atRoot, "the bucket's top after the crumb");
      await clickTool("Back");
      await waitFor(inDocs, "docs/ after Back");
      await clickTool("Forward");
      await waitFor(atRoot, "the bucket's top after Forward");
      await x.click(`return [...document.querySelectorAll('nav[aria-label="Breadcrumb"] button')].find((b) => b.textContent.includes(arguments[0]));`, [name], "the connection's crumb");
      await waitFor(`return !!document.querySelector('${TOOLBAR} input[aria-label="Filter buckets"]');`, "the bucket list");
      await x.click(`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes(arguments[0]));`, [bucket], "the default bucket in the sidebar");
      await waitFor(atRoot, "the bucket again from the sidebar");
      await stays(g0, "the breadcrumb");
    });

    await realJourney("real input: typing filters the folder, a double-click selects a word, and the search switch answers", async () => {
      const g0 = x.geometry();
      const FILTER = `return document.querySelector('${TOOLBAR} input[aria-label="Filter items in this folder"]');`;
      await x.click(FILTER, [], "the filter field");
      x.type("alpha report");
      await waitFor(`const f = (() => { ${FILTER} })(); return f.value === "alpha report" && document.activeElement === f;`, "the typed filter");
      await waitFor(`const r = [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')]; return r.length === 1 && r[0].textContent.includes("alpha report.txt");`, "the filtered rows");
      // The middle of "report" in the field's text.
      const at = await exec(session(), `const f = (() => { ${FILTER} })();
        const st = getComputedStyle(f);
        const c = document.createElement("canvas").getContext("2d");
        c.font = st.font;
        const b = f.getBoundingClientRect();
        return [b.left + parseFloat(st.paddingLeft) + parseFloat(st.borderLeftWidth) + c.measureText("alpha rep").width - f.scrollLeft, b.top + b.height / 2];`);
      // A loaded machine may space the two presses wider than a double-click: tried up to three
      // times; the window must stay put every time.
      let sel = null;
      for (let i = 0; i < 3 && JSON.stringify(sel) !== "[6,12,true]"; i++) {
        await x.clickAt(at[0], at[1], { repeat: 2 });
        sel = await exec(session(), `const f = (() => { ${FILTER} })(); return [f.selectionStart, f.selectionEnd, document.activeElement === f];`);
        await stays(g0, "a double-click in the filter field");
      }
      expect(JSON.stringify(sel) === "[6,12,true]", `selection after the double-click ${JSON.stringify(sel)}`);
      await stays(g0, "a double-click in the filter field");
      await x.clicks();
      await clickTool("Search entire bucket from this folder");
      await waitFor(`return document.querySelector('${TOOLBAR} button[aria-label="Back to folder"][aria-pressed="true"]');`, "the search mode");
      await clickTool("Back to folder");
      await waitFor(`return document.querySelector('${TOOLBAR} button[aria-label="Search entire bucket from this folder"][aria-pressed="false"]');`, "the folder again");
      await x.click(`return document.querySelector('${TOOLBAR} button[aria-label="Clear filter"]');`, [], "the filter's clear button");
      await waitFor(`const f = (() => { ${FILTER} })(); return f.value === "";`, "the cleared filter");
      await stays(g0, "the filter's buttons");
    });

    await realJourney("real input: a right-click opens a row's context menu; its item opens a dialog whose Cancel closes it", async () => {
      const g0 = x.geometry();
      await x.click(...rowOf("alpha report.txt"));
      await x.click(...rowOf("alpha report.txt"), { button: 3 });
      await waitFor(`return !!document.querySelector('[role="menu"]');`, "the context menu");
      await x.click(...menuItem("Rename"));
      await waitFor(`return !!document.querySelector('[role="dialog"]');`, "the rename dialog");
      await x.click(...dialogButton("Cancel"));
      await waitFor(`return !document.querySelector('[role="dialog"]');`, "the rename dialog closed");
      expect((await rows()).includes("alpha report.txt"), "the file was renamed");
      await stays(g0, "the context menu");
    });

    await realJourney("real input: pressing a toolbar button or the filter field and dragging leaves the window in place", async () => {
      const g0 = x.geometry();
      for (const script of [toolButton("Refresh"), toolButton("Properties"),
        [`return document.querySelector('${TOOLBAR} input[aria-label="Filter items in this folder"]');`, [], "the filter field"],
        [`return [...document.querySelectorAll('nav[aria-label="Breadcrumb"] button')].find((b) => b.textContent.trim() === arguments[0]);`, [bucket], "the bucket's crumb"]]) {
        const r = await x.rect(...script);
        await x.drag(r.x + r.width / 2, r.y + r.height / 2, 90, 60);
        await stays(g0, `a drag from ${script[2]}`);
      }
      if (await exec(session(), "return !!document.querySelector('aside[aria-label=\"Properties\"]');")) await clickTool("Properties");
    });
  }

  await realJourney(`real input: dragging the empty toolbar area or the sidebar's top strip moves the window (${h.wmName})`, async () => {
    await x.calibrate();
    const g0 = x.geometry();
    const [px, py] = await emptyToolbarPoint();
    await x.drag(px, py, 120, 80);
    // The window manager moves the window when it gets to it.
    const movedBy = (from, dx, dy) => (g) => Math.abs(g.x - from.x - dx) <= 4 && Math.abs(g.y - from.y - dy) <= 4;
    const g = await x.geometryWhen(movedBy(g0, 120, 80));
    expect(movedBy(g0, 120, 80)(g) && g.width === g0.width,
      `the window went from ${JSON.stringify(g0)} to ${JSON.stringify(g)}`);
    await stays(g, "the move");
    // The sidebar's top strip moves it too.
    await x.calibrate();
    const strip = await x.rect(`return document.querySelector('nav[aria-label="Sidebar"] > [data-drag-region]');`, [], "the sidebar's top strip");
    // Back up and left, away from the screen's edges (a window manager resists them).
    await x.drag(strip.x + strip.width / 2, strip.y + strip.height / 2, -60, -40);
    const g2 = await x.geometryWhen(movedBy(g, -60, -40));
    expect(movedBy(g, -60, -40)(g2),
      `a drag of the sidebar's top strip took the window from ${JSON.stringify(g)} to ${JSON.stringify(g2)}`);
  });

  await realJourney(`real input: a double-click on the empty toolbar area maximizes the window and another restores it (${h.wmName})`, async () => {
    await x.calibrate();
    const g0 = x.geometry();
    // Two single clicks there do nothing, so a double-click that a loaded machine spaced too
    // widely is tried again (up to three times).
    const doubleClickUntil = async (done) => {
      let g = x.geometry();
      for (let attempt = 0; attempt < 3 && !done(g); attempt++) {
        await x.calibrate();
        const [px, py] = await emptyToolbarPoint();
        await x.clickAt(px, py, { repeat: 2 });
        for (let i = 0; i < 20 && !done(g); i++) {
          await sleep(100);
          g = x.geometry();
        }
      }
      return g;
    };
    let g = await doubleClickUntil((g) => g.width >= x.screenSize.width - 40);
    expect(g.width >= x.screenSize.width - 40, `not maximized: ${JSON.stringify(g0)} -> ${JSON.stringify(g)}`);
    g = await doubleClickUntil((g) => g.width === g0.width && g.height === g0.height);
    expect(g.width === g0.width && g.height === g0.height, `not restored: ${JSON.stringify(g)} (before ${JSON.stringify(g0)})`);
  });
}
