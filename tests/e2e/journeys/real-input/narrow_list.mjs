// The list view in a narrow window under a real window manager: with the properties panel open
// in a window 960 or 1100 pixels wide (half a 1920 screen), the names stay readable and the
// column headers and cells do not overlap; the columns that do not fit give way.
import { pageDriver } from "../../page.mjs";

const NAME = "quarterly report final version.txt";

export default async function realInputNarrowList(h) {
  const { journey, expect, exec, x } = h;
  if (!h.services) {
    console.log("skip narrow list journeys (they need the S3 test server)");
    return;
  }
  const { waitFor } = pageDriver(h, { tries: 150 });
  const bucket = `ri-narrow-${Date.now().toString(36)}`;
  const p = await h.call("create_profile", {
    input: { name: "Narrow S3", region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT,
             auth: { type: "static" }, pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: bucket },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  const g0 = x.geometry();
  const GRID = `[role="grid"][aria-label^="Contents of ${bucket}/"]`;
  try {
    await h.call("create_bucket", { profileId: p.id, name: bucket });
    await h.call("create_folder", { profileId: p.id, bucket, parent: "", name: "documents" });
    await h.call("create_folder", { profileId: p.id, bucket, parent: "", name: NAME.replace(".txt", "") });
    await exec(h.session, "location.reload(); return true;");
    await waitFor(`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Narrow S3"));`, "the connection");
    await x.calibrate();
    await x.click(`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Narrow S3"));`, [], "the connection");
    await waitFor(`return document.querySelectorAll('${GRID} [role="row"][aria-selected]').length === 2;`, "the bucket's listing");

    // The boxes of the header's cells and of the first row's cells, with the name's text width.
    const measure = () => exec(h.session, `
      const grid = document.querySelector('${GRID}');
      const box = (e) => { const b = e.getBoundingClientRect(); return { text: e.textContent, left: b.left, right: b.right, width: b.width }; };
      const headers = [...grid.querySelectorAll('[role="columnheader"]')].map(box);
      const row = [...grid.querySelectorAll('[role="row"][aria-selected]')].find((r) => r.textContent.includes(arguments[0]));
      const cells = [...row.querySelectorAll('[role="gridcell"]')].map(box);
      const name = row.querySelector('[role="gridcell"] .truncate');
      return { inner: innerWidth, list: box(grid).right, headers, cells,
               nameShown: name.getBoundingClientRect().width, nameFull: name.scrollWidth,
               properties: !!document.querySelector('aside[aria-label="Properties"]') };`, [NAME.replace(".txt", "")]);

    for (const width of [1100, 960]) {
      await journey(`real input: a ${width} px window with the properties panel open keeps names readable and headers apart`, async () => {
        x.run("windowsize", "--sync", x.window, width, 800);
        await x.geometryWhen((g) => g.width === width);
        await x.calibrate();
        const open = await exec(h.session, `return !!document.querySelector('aside[aria-label="Properties"]');`);
        if (!open) {
          await x.click(`return [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].find((r) => r.textContent.includes(arguments[0]));`,
            [NAME.replace(".txt", "")], "the long name's row");
          await x.click(`return document.querySelector('[role="toolbar"] button[aria-label="Properties"]');`, [], "the Properties button");
        }
        await waitFor(`return document.querySelector('aside[aria-label="Properties"]') && Math.abs(innerWidth - arguments[0]) < 40;`,
          "the properties panel at the window's width", [width]);
        const m = await x.until(measure, (v) => v.headers.length === v.cells.length);
        expect(m.properties, `the properties panel is open: ${JSON.stringify(m)}`);
        // About 12 characters of 13 px text or more.
        expect(m.nameShown >= 84, `the name's shown width ${m.nameShown} of ${m.nameFull}: ${JSON.stringify(m)}`);
        expect(m.headers.length === m.cells.length && m.headers[0].text === "Name", `headers and cells: ${JSON.stringify(m)}`);
        for (let i = 1; i < m.headers.length; i++) {
          expect(m.headers[i].left >= m.headers[i - 1].right - 0.5, `header ${m.headers[i].text} overlaps ${m.headers[i - 1].text}: ${JSON.stringify(m.headers)}`);
          expect(m.cells[i].left >= m.cells[i - 1].right - 0.5, `cell ${i} overlaps the one before: ${JSON.stringify(m.cells)}`);
        }
        const last = m.headers[m.headers.length - 1];
        expect(last.right <= m.list + 1 && m.cells[m.cells.length - 1].right <= m.list + 1,
          `the headers and cells end inside the list (at ${m.list} px): ${JSON.stringify(m)}`);
        expect(m.headers.some((c) => c.text === "Size"), `the size stays: ${JSON.stringify(m.headers)}`);
        if (width === 960) expect(!m.headers.some((c) => c.text === "Storage class"), `the storage class gives way first: ${JSON.stringify(m.headers)}`);
      });
    }
  } finally {
    x.run("windowsize", "--sync", x.window, g0.width, g0.height);
    await x.geometryWhen((g) => g.width === g0.width).catch(() => {});
    await exec(h.session, `return !!document.querySelector('aside[aria-label="Properties"]');`).then(async (open) => {
      if (open) await x.click(`return document.querySelector('[role="toolbar"] button[aria-label="Properties"]');`, [], "the Properties button").catch(() => {});
    }).catch(() => {});
    await h.call("delete_profile", { id: p.id }).catch(() => {});
  }
}
