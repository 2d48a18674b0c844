// Journeys of the PDF preview against the S3 test server: a small PDF's page drawn in the
// sandboxed frame (checked by pixels), and hostile files (damaged, a page tree that claims a
// billion pages, one that lists 200,000, a page of enormous size, 24 MiB of damage, 5 MB that
// unpack to 1 GiB) that leave the window answering, and files that are slow to draw (triangle
// meshes of page-sized triangles, a text of a million glyphs) during which the window answers
// within a second and after which nothing of the drawing runs on (under a shorter time bound).
import { mkdirSync, writeFileSync } from "node:fs";
import { availableParallelism, loadavg } from "node:os";
import { join } from "node:path";
import { coloursIn, decodePng } from "../png.mjs";
import { damagedPdf, manyGlyphsPdf, meshPdf, tinyPdf, unpackingPdf } from "../pdf.mjs";
import { openListing } from "../listing.mjs";
import { PANEL, previewTools, withPreviewBucket } from "../preview.mjs";

// The drawing's time bound for the files that reach it (the page's own is 20 s).
const SHORT_BOUND_MS = 5000;

export default async function pdfPreview(h) {
  const { journey, expect, exec, wd, sleep, call } = h;
  if (!h.services) return;
  const session = () => h.session;
  const bucket = `pdf-${Date.now().toString(36)}`;
  const name = "PDF preview S3";
  const files = {
    "hello.pdf": tinyPdf({ text: "Hello PDF preview", width: 300, height: 200 }),
    "damaged.pdf": damagedPdf(),
    "billion-pages.pdf": tinyPdf({ text: "First of many", count: 1_000_000_000 }),
    "many-pages.pdf": tinyPdf({ text: "One of many", kids: 200_000 }),
    "enormous-page.pdf": tinyPdf({ text: "Huge", width: 14_400_000, height: 14_400_000 }),
    "big-damaged.pdf": Buffer.concat([damagedPdf(), Buffer.alloc(24 * 1024 * 1024, "obj 1 0 R [ << /Kids ")]),
    "unpacks-to-a-gigabyte.pdf": await unpackingPdf(1024),
    "mesh-2000.pdf": meshPdf(2_000),
    "mesh-20000.pdf": meshPdf(20_000),
    "mesh-300000.pdf": meshPdf(300_000),
    "million-glyphs.pdf": manyGlyphsPdf(1_000_000),
  };
  const { waitFor, openConnection, select, answersUntilShown, answered, bound, cpuOver } = previewTools(h, bucket);
  // What the preview shows for a key: its frame, its note and its failure, once it has settled.
  const settled = (key, tries = 300) => waitFor(`const a = document.querySelector(arguments[0]);
    const f = a && a.querySelector('iframe[title="Preview of ' + arguments[1] + '"]');
    const alert = a && a.querySelector('[role="alert"]');
    if (!f && !alert) return null;
    const note = f && [...a.querySelectorAll("span")].find((s) => /^(First|Drawing stopped)/.test(s.textContent));
    const r = f && f.getBoundingClientRect();
    return { frame: f ? { sandbox: f.getAttribute("sandbox"), src: f.getAttribute("src"), srcdoc: (f.getAttribute("srcdoc") || "").length, height: r.height,
                          rect: [r.left, r.top, r.width, r.height],
                          readable: (() => { try { return !!f.contentDocument; } catch { return false; } })() } : null,
             note: note ? note.textContent : null, alert: alert ? alert.textContent : null,
             open: [...a.querySelectorAll("button")].some((b) => b.textContent.includes("Open with default app")) };`, `the preview of ${key}`, [PANEL, key], tries);
  // The window answers the page and the back end while a hostile file is drawn.
  const answers = async (what) => {
    const s = await call("get_settings", {});
    const page = await exec(session(), "return document.querySelectorAll('[role=\"row\"]').length > 0;");
    expect(s && typeof s === "object" && page === true, `the window did not answer ${what}`);
  };

  await withPreviewBucket(h, { name, bucket, files, listed: "the PDFs listed" }, async () => {
    await journey("a PDF's first page is drawn in the sandboxed 384 px frame titled Preview of its key (screenshot by pixels)", async () => {
      await select("hello.pdf");
      const shown = await settled("hello.pdf");
      expect(shown.frame && !shown.alert, `preview ${JSON.stringify(shown)}`);
      expect(shown.frame.sandbox === "" && shown.frame.src === null && shown.frame.srcdoc > 0 && shown.frame.height === 384, `frame ${JSON.stringify(shown.frame)}`);
      expect(!shown.frame.readable, "the page can read the frame's document");
      expect(shown.open && shown.note === null, `open ${shown.open}, note ${shown.note}`);
      await sleep(500);
      // Inside the frame (WebDriver may enter it; the page may not): the drawn pages as pictures.
      const el = await wd("POST", `/session/${session()}/element`, { using: "css selector", value: 'iframe[title="Preview of hello.pdf"]' });
      await wd("POST", `/session/${session()}/frame`, { id: el });
      const inside = await exec(session(), "return { scripts: document.scripts.length, imgs: [...document.images].map((i) => [i.complete, i.naturalWidth, i.src.slice(0, 22)]) };")
        .finally(() => wd("POST", `/session/${session()}/frame`, { id: null }));
      expect(inside.scripts === 0 && inside.imgs.length === 1 && inside.imgs[0][0] && inside.imgs[0][1] > 0 && inside.imgs[0][2] === "data:image/png;base64,",
        `the frame holds ${JSON.stringify(inside)}`);
      const png = Buffer.from(await wd("GET", `/session/${session()}/screenshot`), "base64");
      if (process.env.OSTREL_E2E_SHOTS) {
        mkdirSync(process.env.OSTREL_E2E_SHOTS, { recursive: true });
        writeFileSync(join(process.env.OSTREL_E2E_SHOTS, "pdf-preview.png"), png);
      }
      const img = decodePng(png);
      const dpr = await exec(session(), "return devicePixelRatio;");
      const [x, y, w, hgt] = shown.frame.rect.map((v) => v * dpr);
      const box = { x: x + 2, y: y + 2, width: w - 4, height: hgt - 4 };
      // The frame's own background and the page's shadow are light; dark pixels are drawn text.
      let dark = 0;
      for (let py = Math.round(box.y); py < box.y + box.height; py++)
        for (let px = Math.round(box.x); px < box.x + box.width; px++) {
          const i = (py * img.width + px) * img.channels;
          if (0.2126 * img.pixels[i] + 0.7152 * img.pixels[i + 1] + 0.0722 * img.pixels[i + 2] < 110) dark++;
        }
      const colours = coloursIn(img, box);
      console.log(`     frame ${Math.round(w)}x${Math.round(hgt)} px: ${colours} colours, ${dark} dark pixels`);
      expect(colours >= 16 && dark >= 100, `the frame shows no drawn text: ${colours} colours, ${dark} dark pixels`);
    });

    await journey("a damaged PDF says why and offers Open, and the window answers", async () => {
      await select("damaged.pdf");
      const shown = await settled("damaged.pdf");
      console.log(`     shown: ${shown.alert}`);
      expect(!shown.frame && /^This PDF could not be shown: /.test(shown.alert) && shown.open, `preview ${JSON.stringify(shown)}`);
      await answers("after a damaged PDF");
    });

    await journey("a PDF whose page tree claims a billion pages draws what it has, and the window answers", async () => {
      await select("billion-pages.pdf");
      await answers("while a billion-page PDF opens");
      const shown = await settled("billion-pages.pdf");
      const count = await exec(session(), "return new Intl.NumberFormat().format(1e9);");
      // The engine may count the pages the tree really holds (one) or take the claim and find no second page.
      console.log(`     note: ${shown.note}`);
      expect(shown.frame && shown.open && [null, `First 3 of ${count} pages`, `Drawing stopped after 1 of ${count} pages`].includes(shown.note),
        `preview ${JSON.stringify(shown)}`);
      await answers("after a billion-page PDF");
    });

    await journey("a PDF of 200,000 pages shows its first pages and says how many there are, and the window answers", async () => {
      await select("many-pages.pdf");
      await answers("while a PDF of 200,000 pages opens");
      const shown = await settled("many-pages.pdf");
      const count = await exec(session(), "return new Intl.NumberFormat().format(200000);");
      expect(shown.frame && shown.open && shown.note === `First 3 of ${count} pages`, `preview ${JSON.stringify(shown)}`);
      await answers("after a PDF of 200,000 pages");
    });

    await journey("a PDF page of enormous size is drawn within the frame, and the window answers", async () => {
      await select("enormous-page.pdf");
      const shown = await settled("enormous-page.pdf");
      expect((shown.frame && shown.frame.height === 384) || /^This PDF could not be shown: /.test(shown.alert), `preview ${JSON.stringify(shown)}`);
      await answers("after a page of enormous size");
    });

    // The files below run to the drawing's time bound or near it: they are drawn under a bound
    // of SHORT_BOUND_MS instead of the page's 20 s, which its unit tests hold to. What these
    // journeys check, the window answering meanwhile and nothing running on after the bound, does
    // not depend on its length, and each file would otherwise keep the cores busy for 20 s.
    const shortBound = () => exec(session(), `window.ostrelPdfTimeLimitMs = ${SHORT_BOUND_MS}; return true;`);
    for (const [key, what] of [["big-damaged.pdf", "24 MiB of damage behind a PDF header"], ["unpacks-to-a-gigabyte.pdf", "a 5 MB PDF that unpacks to 1 GiB"]])
      await journey(`${what} ends in a message with Open, and the window answers meanwhile`, async () => {
        await shortBound();
        await select(key);
        await answers(`while ${what} is drawn`);
        const shown = await settled(key, 600);
        console.log(`     shown: ${shown.alert}`);
        expect(!shown.frame && /^This PDF (could not be shown: |took too long)/.test(shown.alert) && shown.open, `preview ${JSON.stringify(shown)}`);
        await answers(`after ${what}`);
      });

    // A drawing on the window's thread would hold every answer far beyond the bound (13 s for the
    // smallest of these files on a quiet machine), that thread running all along.
    for (const [key, what, drawn] of [
      ["mesh-2000.pdf", "a page of 2,000 page-sized mesh triangles", true],
      ["mesh-20000.pdf", "a page of 20,000 page-sized mesh triangles", false],
      ["mesh-300000.pdf", "a page of 300,000 page-sized mesh triangles", false],
      ["million-glyphs.pdf", "a text of a million glyphs", true],
    ])
      await journey(`${what}: the window answers within a second while it is drawn, and the drawing stops by its time bound`, async () => {
        const limit = await bound();
        await shortBound();
        await select(key);
        const watch = await answersUntilShown(key, () => settled(key, 1), { seconds: 90, pause: 200 });
        const { shown, slowest, running, samples, started } = watch;
        const settledAfter = Date.now() - started;
        // Nothing of the drawing runs on once it has ended, stopped or not.
        const cpu = await cpuOver(2000);
        console.log(`     ${samples} answers while drawing, the slowest ${slowest} ms, a window thread running ${running} ms of it (bound ${limit} ms at load ${loadavg()[0].toFixed(1)} on ${availableParallelism()} cores); ${shown.frame ? "drawn" : shown.alert} after ${settledAfter} ms; then ${cpu.toFixed(2)} CPU-s in 2 s`);
        expect(answered(watch, limit), `get_settings took ${slowest} ms while ${key} was drawn, a window thread running ${running} ms of it`);
        // The bound covers opening the file too: on a loaded machine it may end the work there.
        const stopped = !shown.frame && /^This PDF took too long to (draw|open)\.$/.test(shown.alert) && shown.open;
        expect(drawn ? (shown.frame && shown.open) || stopped : stopped, `preview ${JSON.stringify(shown)}`);
        expect(cpu < 1, `the web process used ${cpu.toFixed(2)} CPU-s in the 2 s after the preview of ${key} ended`);
        await answers(`after ${what}`);
      });
    await exec(session(), "delete window.ostrelPdfTimeLimitMs; return true;");
  });

  await journey("a PDF whose preview download fails shows the failure in place of the loading line", async () => {
    const failing = `pdf-fail-${Date.now().toString(36)}`;
    const listed = `<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>${failing}</Name><Prefix></Prefix>` +
      "<KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter><IsTruncated>false</IsTruncated><Contents><Key>refused.pdf</Key>" +
      "<LastModified>2026-12-01T10:00:00.000Z</LastModified><ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag><Size>4096</Size><StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>";
    const server = await openListing(h, { name: "PDF refused S3", bucket: failing, keys: 1, first: [
      { method: "GET", path: `/${failing}`, query: { "list-type": "2" }, response: { status: 200, headers: { "Content-Type": "application/xml" }, body: listed } },
      { method: "HEAD", path: `/${failing}/refused.pdf`, response: { status: 200, content_length: 4096, headers: {
        "Content-Type": "application/pdf", ETag: '"0123456789abcdef0123456789abcdef"', "Last-Modified": "Tue, 01 Dec 2026 10:00:00 GMT" } } },
      { method: "GET", path: `/${failing}/refused.pdf`, response: { status: 403, headers: { "Content-Type": "application/xml" },
        body: '<?xml version="1.0" encoding="UTF-8"?><Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>' } },
    ] });
    try {
      const grid = `[role="grid"][aria-label^="Contents of ${failing}/"]`;
      await openConnection("PDF refused S3");
      await select("refused.pdf", grid);
      const shown = await waitFor(`const a = document.querySelector(arguments[0]); const alert = a && a.querySelector('[role="alert"]');
        return alert && { alert: alert.textContent, loading: a.textContent.includes("Loading preview…") };`, "the preview's failure", [PANEL]);
      console.log(`     shown: ${shown.alert}`);
      expect(shown.alert.trim() !== "" && !shown.loading, `preview ${JSON.stringify(shown)}`);
    } finally {
      await server.close();
    }
  });
}
