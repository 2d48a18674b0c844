// The PDF preview under a real window manager with a real mouse (xdotool): a click on a PDF in the
// listing and on the toolbar's Properties button shows its first page drawn in the preview frame;
// a click on a damaged PDF shows why, and the window goes on answering; while a PDF that takes
// long to draw is drawn, a click on another file takes effect.
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { coloursIn, decodePng } from "../../png.mjs";
import { damagedPdf, meshPdf, tinyPdf } from "../../pdf.mjs";
import { pageDriver, transfersSettled } from "../../page.mjs";

export default async function realInputPdfPreview(h) {
  const { journey, expect, exec, sleep, x, env, wd } = h;
  if (!h.services) return;
  const session = () => h.session;
  const { waitFor } = pageDriver(h, { tries: 150 });
  const name = "Real input PDF S3";
  const bucket = `rp-${Date.now().toString(36)}`;
  const src = join(h.work, "real-input-pdf");
  mkdirSync(src, { recursive: true });
  writeFileSync(join(src, "report.pdf"), tinyPdf({ text: "Quarterly report", width: 300, height: 200 }));
  writeFileSync(join(src, "broken.pdf"), damagedPdf());
  writeFileSync(join(src, "mesh.pdf"), meshPdf(300_000));
  const FILES = ["report.pdf", "broken.pdf", "mesh.pdf"];
  const GRID = `[role="grid"][aria-label^="Contents of ${bucket}/"]`;
  const PANEL = 'aside[aria-label="Properties"]';
  const rowOf = (text) => [`return [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].find((r) => r.querySelector('[role="gridcell"]').textContent === arguments[0]);`, [text], `the row ${text}`];

  const p = await h.call("create_profile", {
    input: { name, region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT, auth: { type: "static" },
             pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: bucket },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  try {
    await h.call("create_bucket", { profileId: p.id, name: bucket });
    writeFileSync(env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFiles: FILES.map((n) => join(src, n)) }));
    const paths = await h.call("pick_upload_files", {});
    rmSync(env.OSTREL_AUTOMATION_DIALOGS, { force: true });
    await h.call("enqueue_uploads", { profileId: p.id, bucket, prefix: "", paths, conflict: "overwrite" });
    await transfersSettled(h);
    await exec(session(), "location.reload(); return true;");
    await waitFor(`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes(arguments[0]));`, "the connection", [name]);
    await x.calibrate();

    await journey("real input: a click on a PDF and on Properties shows its first page drawn in the preview frame", async () => {
      x.key("Escape");
      await x.calibrate();
      await x.click(`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes(arguments[0]));`, [name], "the connection");
      await waitFor(`return document.querySelectorAll('${GRID} [role="row"][aria-selected]').length === ${FILES.length};`, "the PDFs listed");
      await x.click(...rowOf("report.pdf"));
      await waitFor(`const r = [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].find((x) => x.querySelector('[role="gridcell"]').textContent === "report.pdf");
        return r && r.getAttribute("aria-selected") === "true";`, "report.pdf selected");
      if (!(await exec(session(), `return !!document.querySelector('${PANEL}');`)))
        await x.click(`return document.querySelector('[role="toolbar"] button[aria-label="Properties"]');`, [], "the Properties button");
      const rect = await waitFor(`const f = document.querySelector('${PANEL} iframe[title="Preview of report.pdf"]');
        if (!f) return null; const r = f.getBoundingClientRect(); return { sandbox: f.getAttribute("sandbox"), box: [r.left, r.top, r.width, r.height] };`,
        "the preview frame of report.pdf", [], 300);
      expect(rect.sandbox === "" && rect.box[3] === 384, `frame ${JSON.stringify(rect)}`);
      await sleep(500);
      const img = decodePng(Buffer.from(await wd("GET", `/session/${session()}/screenshot`), "base64"));
      const dpr = await exec(session(), "return devicePixelRatio;");
      const [fx, fy, fw, fh] = rect.box.map((v) => v * dpr);
      const colours = coloursIn(img, { x: fx + 2, y: fy + 2, width: fw - 4, height: fh - 4 });
      expect(colours >= 16, `the frame shows ${colours} colours: nothing drawn`);
    });

    await journey("real input: a click on a damaged PDF shows why with Open, and the window answers", async () => {
      await x.calibrate();
      await x.click(...rowOf("broken.pdf"));
      const alert = await waitFor(`const a = document.querySelector('${PANEL} [role="alert"]'); return a && a.textContent;`, "the preview's failure", [], 300);
      expect(/^This PDF could not be shown: /.test(alert), `failure ${alert}`);
      const open = await exec(session(), `return [...document.querySelectorAll('${PANEL} button')].some((b) => b.textContent.includes("Open with default app"));`);
      expect(open, "no Open with default app beside the failure");
      const s = await h.call("get_settings", {});
      expect(s && typeof s === "object", "get_settings did not answer");
      await x.click(...rowOf("report.pdf"));
      await waitFor(`return !!document.querySelector('${PANEL} iframe[title="Preview of report.pdf"]');`, "the frame back for report.pdf", [], 300);
      await x.click(`return document.querySelector('[role="toolbar"] button[aria-label="Properties"]');`, [], "the Properties button");
      await waitFor(`return !document.querySelector('${PANEL}');`, "the properties panel closed");
    });

    await journey("real input: while a PDF of 300,000 page-sized mesh triangles is drawn, a click on another file takes effect", async () => {
      await x.calibrate();
      await x.click(`return document.querySelector('[role="toolbar"] button[aria-label="Properties"]');`, [], "the Properties button");
      await waitFor(`return !!document.querySelector('${PANEL}');`, "the properties panel open");
      await x.click(...rowOf("mesh.pdf"));
      await waitFor(`const a = document.querySelector('${PANEL}'); return a && a.textContent.includes("Loading preview…") && a.textContent.includes("mesh.pdf");`,
        "mesh.pdf loading");
      // The file is small: its drawing is under way within a moment of the loading line.
      await sleep(1500);
      const t0 = Date.now();
      await x.click(...rowOf("report.pdf"));
      await waitFor(`const r = [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].find((x) => x.querySelector('[role="gridcell"]').textContent === "report.pdf");
        return r && r.getAttribute("aria-selected") === "true";`, "report.pdf selected by the click");
      const selected = Date.now() - t0;
      await waitFor(`return !!document.querySelector('${PANEL} iframe[title="Preview of report.pdf"]');`, "the frame of report.pdf", [], 300);
      console.log(`     report.pdf selected ${selected} ms after the click, drawn ${Date.now() - t0} ms after it`);
      const s = await h.call("get_settings", {});
      expect(s && typeof s === "object", "get_settings did not answer");
    });
  } finally {
    await h.call("delete_profile", { id: p.id }).catch(() => {});
  }
}
