// The memory of the whole program as a user runs it: the program's process and every process it
// starts (WebKit's web and network processes and their sandbox), each one's proportional set
// size (Pss of /proc/PID/smaps_rollup: shared pages split between the processes sharing them)
// and the sum. Measured with a bucket open, idle; while a folder of 10,000 objects is scrolled to
// its end and idle after it; while a large file is uploaded and then downloaded through the
// transfer queue, with the transfer panel open; and while a PDF is previewed and shown. Started by
// bench/window_memory.sh (inside the test services and a virtual display).
import { spawnSync } from "node:child_process";
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { tinyPdf } from "../tests/e2e/pdf.mjs";
import { lastKey, manyButton, manyGrid, manyKeys, startManyObjects } from "./many_objects.mjs";
import { allProcesses, descendants, openLocalBucket, privateEnv, programOf, startDriver, statOf, waitFor as waitUntil } from "../tests/e2e/webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
let many;
const binary = resolve(process.env.OSTREL_BINARY || "build/ostrel");
const sizeMib = Number(process.env.SIZE_MIB || 1024);
const work = mkdtempSync(join(process.env.BENCH_TMP || tmpdir(), "ostrel-window-memory-"));
const env = privateEnv(work, { OSTREL_AUTOMATION_DIALOGS: join(work, "dialogs.json") });

let d;
let session;
const exec = (script, args = []) => d.exec(session, script, args);
const call = (cmd, args) => d.call(session, cmd, args);
const waitFor = (script, what, tries = 300) => waitUntil(() => exec(script), what, tries);

// ---- processes and their memory ------------------------------------------------------------
// The program's process (the driver's child) and all its descendants.
function programTree() {
  const top = d && programOf(d.driver);
  if (!top) return [];
  const all = [];
  for (const pid of [top, ...descendants(top)]) {
    try {
      all.push({ pid, comm: statOf(pid).comm });
    } catch {
      // gone meanwhile
    }
  }
  return all;
}
function rollup(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const kb = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m")) || [0, 0])[1]);
    return { pss: kb("Pss"), rss: kb("Rss"), anon: kb("Pss_Anon"), file: kb("Pss_File"), shmem: kb("Pss_Shmem") };
  } catch {
    return null;
  }
}
// One sample: KiB of Pss (and its anonymous, file and shared-memory parts) and Rss per process
// name, summed over processes of the same name. The process list is read again every 20 samples
// (walking /proc costs more than reading the few rollups).
let tree = [], treeAge = Infinity;
function sample() {
  if (treeAge++ >= 20) {
    tree = programTree();
    treeAge = 0;
  }
  const per = new Map();
  let pss = 0, rss = 0;
  for (const p of tree) {
    const r = rollup(p.pid);
    if (!r) continue;
    const name = p.comm === "bwrap" ? "bwrap (sandbox)" : p.comm;
    const e = per.get(name) || { pss: 0, rss: 0, anon: 0, file: 0, shmem: 0, n: 0 };
    e.pss += r.pss; e.rss += r.rss; e.anon += r.anon; e.file += r.file; e.shmem += r.shmem; e.n++;
    per.set(name, e);
    pss += r.pss; rss += r.rss;
  }
  return { per, pss, rss };
}
const mib = (kb) => (kb / 1024).toFixed(1);
// With MAPS=1 each phase also prints where the two largest processes' memory is: Pss of
// /proc/PID/smaps summed per mapped file (anonymous mappings by their name, or "[anon]").
const maps = process.env.MAPS === "1";
function mappings(pid) {
  let text;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, "utf8");
  } catch {
    return new Map();
  }
  const per = new Map();
  let name = null;
  for (const line of text.split("\n")) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/);
    if (head) {
      name = head[1] || "[anon]";
      continue;
    }
    const pss = line.match(/^Pss:\s+(\d+) kB/);
    if (pss && name) per.set(name, (per.get(name) || 0) + Number(pss[1]));
  }
  return per;
}
function printMappings() {
  if (!maps) return;
  const sizes = tree.map((p) => ({ ...p, pss: rollup(p.pid)?.pss || 0 })).sort((a, b) => b.pss - a.pss).slice(0, 2);
  for (const p of sizes) {
    const top = [...mappings(p.pid).entries()].sort((a, b) => b[1] - a[1]).filter(([, kb]) => kb >= 1024);
    console.log(`  ${p.comm}: ${top.map(([n, kb]) => `${n.replace(/^.*\//, "")} ${mib(kb)}`).join(", ")}`);
  }
}
function report(label, samples) {
  // The sample with the largest sum, and the median sum.
  const sums = samples.map((s) => s.pss).sort((a, b) => a - b);
  const peak = samples.reduce((a, b) => (b.pss > a.pss ? b : a));
  const parts = [...peak.per.entries()].sort((a, b) => b[1].pss - a[1].pss)
    .map(([n, e]) => `${n}${e.n > 1 ? ` x${e.n}` : ""} ${mib(e.pss)}` +
                     (e.pss >= 10240 ? ` (anon ${mib(e.anon)}, file ${mib(e.file)}, shmem ${mib(e.shmem)})` : ""));
  let anon = 0, file = 0;
  for (const e of peak.per.values()) { anon += e.anon + e.shmem; file += e.file; }
  console.log(`${label}: total PSS ${mib(peak.pss)} MiB at the peak (anonymous and shared memory ${mib(anon)}, files ${mib(file)}),` +
              ` median ${mib(sums[sums.length >> 1])} MiB (${samples.length} samples);` +
              ` at the peak: ${parts.join(", ")} (RSS summed ${mib(peak.rss)} MiB)`);
  printMappings();
}
// Samples every 100 ms, beside the polling of the queue (a poll goes through the driver and the
// page and may take longer than that).
async function sampleWhile(pending) {
  const samples = [sample()];
  const timer = setInterval(() => samples.push(sample()), 100);
  try {
    while (await pending()) await sleep(250);
  } finally {
    clearInterval(timer);
  }
  samples.push(sample());
  return samples;
}
async function idleSamples(seconds) {
  const samples = [];
  for (let i = 0; i < seconds * 5; i++) {
    samples.push(sample());
    await sleep(200);
  }
  return samples;
}
const busy = async () => {
  const s = await call("transfer_summary", {});
  return s.queued + s.running + s.planning > 0;
};

let rc = 0;
try {
  d = await startDriver(env, { ports: [5444, 1000] });
  session = await d.newSession(binary);
  await waitFor("return document.readyState === 'complete' && !!window.ostrelBridge;", "the page");
  await d.wd("POST", `/session/${session}/window/rect`, { width: 1280, height: 820 });

  const bucket = "memory";
  const p = await openLocalBucket({ call, exec, waitFor }, bucket);

  console.log(`program ${binary}; processes: ${programTree().map((p) => `${p.comm}(${p.pid})`).join(" ")}`);
  // File pages (the WebKit and GTK libraries) count in PSS split between every process that maps
  // them: other WebKit programs running meanwhile lower this program's share.
  const ours = new Set(programTree().map((p) => p.pid));
  const others = allProcesses().filter((p) => p.comm.startsWith("WebKit") && !ours.has(p.pid)).length;
  console.log(`other WebKit processes on this machine meanwhile: ${others}`);
  await sleep(3000);
  const idle = await idleSamples(4);
  report("idle, bucket open", idle);

  // A folder of 10,000 objects, served by the scripted server (the test server would take
  // minutes to take them), opened and scrolled to its last row page by page.
  many = await startManyObjects(work);
  await call("create_profile", many.profile);
  await exec("location.reload(); return true;");
  await sleep(300);
  await waitFor(`return !!${manyButton};`, "the second connection in the sidebar");
  await exec(`${manyButton}.click(); return true;`);
  await waitFor(`return !!document.querySelector('${manyGrid}');`, "the 10,000-object listing");
  const t1 = Date.now();
  let scrolls = 0;
  const browsing = await sampleWhile(async () => {
    const done = await exec(`const g = document.querySelector('${manyGrid}');
      const s = g && g.querySelector('.overflow-y-auto');
      if (!s) return false;
      s.scrollTop = s.scrollHeight;
      return [...g.querySelectorAll('[role="row"] [role="gridcell"]')].some((c) => c.textContent === arguments[0]);`, [lastKey]);
    scrolls++;
    if (Date.now() - t1 > 180000) throw new Error("the 10,000-object folder did not reach its last row in 3 minutes");
    return !done;
  });
  report(`browsing ${manyKeys.toLocaleString("en")} objects to the last row`, browsing);
  console.log(`  reached the last row in ${((Date.now() - t1) / 1000).toFixed(1)} s (${scrolls} scrolls)`);
  await sleep(3000);
  const scrolled = await idleSamples(4);
  report(`idle, ${manyKeys.toLocaleString("en")} objects scrolled to the end`, scrolled);
  const median = (samples) => samples.map((x) => x.pss).sort((a, b) => a - b)[samples.length >> 1];
  const peakOf = (samples) => Math.max(...samples.map((x) => x.pss));
  // The file-backed part moves with what else maps the same libraries; the anonymous and shared
  // memory is the program's own.
  const own = (x) => [...x.per.values()].reduce((a, e) => a + e.anon + e.shmem, 0);
  const ownMedian = (samples) => samples.map(own).sort((a, b) => a - b)[samples.length >> 1];
  console.log(`  growth over idle with the bucket open: total PSS ${mib(peakOf(browsing) - median(idle))} MiB at the peak of browsing, ` +
              `${mib(median(scrolled) - median(idle))} MiB idle at the end (medians); anonymous and shared memory ` +
              `${mib(Math.max(...browsing.map(own)) - ownMedian(idle))} MiB at the peak, ${mib(ownMedian(scrolled) - ownMedian(idle))} MiB idle at the end`);

  const src = join(work, "large.bin");
  const fd = openSync(src, "w");
  spawnSync("head", ["-c", String(sizeMib * 1024 * 1024), "/dev/urandom"], { stdio: ["ignore", fd, "inherit"] });
  closeSync(fd);
  writeFileSync(env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFiles: [src] }));
  const paths = await call("pick_upload_files", {});
  let t0 = Date.now();
  await call("enqueue_uploads", { profileId: p.id, bucket, prefix: "", paths, conflict: "overwrite" });
  report(`uploading ${sizeMib} MiB`, await sampleWhile(busy));
  console.log(`  upload took ${((Date.now() - t0) / 1000).toFixed(1)} s`);

  const dest = join(work, "downloads");
  mkdirSync(dest, { recursive: true });
  writeFileSync(env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFolder: dest }));
  const granted = await call("pick_download_folder", { makeDefault: false });
  t0 = Date.now();
  await call("enqueue_downloads", { profileId: p.id, bucket, items: [{ key: "large.bin", size: sizeMib * 1024 * 1024 }],
                                    destDir: granted, conflict: "overwrite" });
  report(`downloading ${sizeMib} MiB`, await sampleWhile(busy));
  console.log(`  download took ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  const same = spawnSync("cmp", [src, join(dest, "large.bin")]).status === 0;
  if (!same) throw new Error(`the download differs from its source (${statSync(join(dest, "large.bin"), { throwIfNoEntry: false })?.size} bytes)`);
  await sleep(3000);
  const after = await idleSamples(4);
  report("idle again, after the transfers", after);

  // A PDF previewed in the properties panel: while its first pages are drawn, and shown. PDF=<file>
  // previews that file; by default a three-page PDF with a line of text on each page.
  const pdf = process.env.PDF ? resolve(process.env.PDF) : join(work, "preview.pdf");
  if (!process.env.PDF) writeFileSync(pdf, tinyPdf({ text: "Memory of a PDF preview", width: 612, height: 792, kids: 3 }));
  writeFileSync(env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFiles: [pdf] }));
  await call("enqueue_uploads", { profileId: p.id, bucket, prefix: "", paths: await call("pick_upload_files", {}), conflict: "overwrite" });
  while (await busy()) await sleep(100);
  const pdfKey = basename(pdf);
  await exec("location.reload(); return true;");
  await sleep(300);
  // The connection openLocalBucket added, opened again in the reloaded page.
  const sidebarButton = `[...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Local S3"))`;
  await waitFor(`return !!${sidebarButton};`, "the connection in the sidebar");
  await exec(`${sidebarButton}.click(); return true;`);
  await waitFor(`const r = [...document.querySelectorAll('[role="grid"] [role="row"][aria-selected]')].find((x) => x.textContent.startsWith(${JSON.stringify(pdfKey)}));
    if (!r) return false; r.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 }));
    document.querySelector('[role="toolbar"] button[aria-label="Properties"]').click(); return true;`, "the PDF selected");
  const pdfShown = `!!document.querySelector('aside[aria-label="Properties"] iframe[title="Preview of ' + ${JSON.stringify(pdfKey)} + '"], aside[aria-label="Properties"] [role="alert"]')`;
  const drawing = await sampleWhile(async () => !(await exec(`return ${pdfShown};`)));
  report(`drawing the preview of ${pdfKey} (${statSync(pdf).size.toLocaleString("en")} bytes)`, drawing);
  const failed = await exec(`const a = document.querySelector('aside[aria-label="Properties"] [role="alert"]'); return a && a.textContent;`);
  if (failed) console.log(`  the preview failed: ${failed}`);
  await sleep(3000);
  const pdfIdle = await idleSamples(4);
  report(`idle, the preview of ${pdfKey} shown`, pdfIdle);
  console.log(`  growth over idle after the transfers: total PSS ${mib(peakOf(drawing) - median(after))} MiB at the peak of drawing, ` +
              `${mib(median(pdfIdle) - median(after))} MiB while shown (medians); anonymous and shared memory ` +
              `${mib(Math.max(...drawing.map(own)) - ownMedian(after))} MiB at the peak, ${mib(ownMedian(pdfIdle) - ownMedian(after))} MiB while shown`);
} catch (e) {
  rc = 1;
  console.error(`window_memory: ${e && e.stack ? e.stack : e}`);
} finally {
  if (session) await d.wd("DELETE", `/session/${session}`).catch(() => {});
  if (d) d.driver.kill();
  if (many) many.stop();
  await sleep(500);
  rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
process.exit(rc);

