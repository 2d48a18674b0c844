// A preview in the real window, against the same bytes fetched and decoded bare. Started by
// bench/preview_window.sh (inside the test services and a virtual display) with PREVIEW_FIXTURES
// (a folder of images), BARE_DECODE (the bare gdk-pixbuf / librsvg program), OSTREL_BINARIES (the
// builds to measure, in turns, round by round) and ROUNDS.
//
// Each round starts each build afresh (its own HOME and keyring items, a window manager, software
// GL, the window at 1280 x 820 with the properties panel open in the list view), draws a 1 px PNG
// once (the first preview's one-time costs), then selects each image in turn and times, in the
// page, from the row's press to the frame after the picture has loaded. Over that stretch it adds
// up the CPU of the program, its web process and network process, and of the decoder and the
// bubblewrap processes it starts: the program's reaped children (bubblewrap and the decoder
// together, from /proc/PID/stat), and the decoder's own, read every 2 ms while it runs (bubblewrap's
// is the difference). Last in each round, a preview whose download never ends is selected, and the
// window's CPU (the program, the web and network processes) is read over 3 s of "Loading preview…".
// Between the two, each image's preview_image command is asked by the page three times for the box
// the panel drew, and its round trip timed in the page: the command alone, without the panel.
//
// The bare figure for each image is a plain signed GET of the same object from the same server
// (median of 9) plus BARE_DECODE's wall time for the same bytes into the box of the picture the
// program drew (median of 9; it fits the image into the box as the program does).
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { basename, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startScriptedServer } from "../tests/tools/scripted_server.mjs";
import { descendants, privateEnv, programOf, startDriver, startWindowManager, statOf, waitFor, webProcessesOf } from "../tests/e2e/webdriver.mjs";
import { createBucket, putObject, timedGet } from "./stored_object.mjs";

const rounds = Number(process.env.ROUNDS || 5);
const binaries = (process.env.OSTREL_BINARIES || "").split(/\s+/).filter(Boolean);
const fixtures = process.env.PREVIEW_FIXTURES;
const bare = process.env.BARE_DECODE;
const BUCKET = "previews";
const WARM = "warm-up.png";
const images = readdirSync(fixtures).filter((f) => f !== WARM).sort();
const GRID = `[role="grid"][aria-label^="Contents of ${BUCKET}/"]`;
const PANEL = 'aside[aria-label="Properties"]';
// In the page: presses the row named arguments[1] of the grid arguments[0]; null while it is not listed.
const PRESS_ROW = `const row = [...document.querySelectorAll(arguments[0] + ' [role="row"][aria-selected]')].find((r) => r.querySelector('[role="gridcell"]').textContent === arguments[1]);
  if (!row) return null; row.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 })); return true;`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const span = (xs) => `${median(xs).toFixed(0)} (${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)})`;
const cpuOf = (pid) => { try { return statOf(pid).cpu; } catch { return 0; } };
const named = (pid, prefix) => descendants(pid).filter((c) => { try { return statOf(c).comm.startsWith(prefix); } catch { return false; } });

await createBucket(BUCKET);
for (const f of readdirSync(fixtures)) await putObject(BUCKET, f, readFileSync(join(fixtures, f)));

// The preview that waits for ever: a scripted server whose download stalls after its first KiB.
const stall = await startScriptedServer(join(mkdtempSync(join(tmpdir(), "ostrel-preview-stall-")), "port"));
const stallEndpoint = `http://127.0.0.1:${stall.port}`;
const waitingBytes = readFileSync(join(fixtures, "photo-2mp.jpg"));
await fetch(`${stallEndpoint}/__control/script`, {
  method: "PUT",
  body: JSON.stringify({
    rules: [
      { method: "GET", query: { "list-type": "2" },
        response: { status: 200, headers: { "Content-Type": "application/xml" },
          body: `<ListBucketResult><Name>bk</Name><KeyCount>1</KeyCount><IsTruncated>false</IsTruncated><Contents><Key>waiting.jpg</Key><Size>${waitingBytes.length}</Size><ETag>"w"</ETag></Contents></ListBucketResult>` } },
      { method: "HEAD", path: "/bk/waiting.jpg",
        response: { status: 200, content_length: waitingBytes.length, headers: { "Content-Type": "image/jpeg", ETag: '"w"' } } },
      { method: "GET", path: "/bk/waiting.jpg",
        response: { status: 206, headers: { "Content-Type": "image/jpeg", "Content-Range": `bytes 0-${waitingBytes.length - 1}/${waitingBytes.length}` },
          body_base64: waitingBytes.toString("base64"), stall_after: 1024 } },
    ],
    default: { status: 404, headers: { "Content-Type": "application/xml" }, body: "<Error><Code>NoSuchKey</Code></Error>" },
  }),
});

// In the page: presses the row KEY and waits for its picture to have loaded and a frame to have
// been drawn after it; answers the milliseconds and the picture's size.
const SELECT = `
  const [grid, panel, key] = arguments;
  const row = [...document.querySelectorAll(grid + ' [role="row"][aria-selected]')].find((r) => r.querySelector('[role="gridcell"]').textContent === key);
  if (!row) throw new Error("no row " + key);
  const picture = () => {
    const img = document.querySelector(panel + ' img[alt="Preview of ' + key + '"]');
    return img && img.complete && img.naturalWidth > 0 ? img : null;
  };
  // When the panel's details have arrived (the object's HEAD), when it first shows the loading
  // line (the picture asked for) and the picture's element (its answer in the page).
  const marks = {};
  const t0 = performance.now();
  row.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 }));
  const img = await new Promise((resolve) => {
    let obs = null, timer = null;
    const check = () => {
      const p = document.querySelector(panel);
      const loader = !!p?.querySelector('[aria-label="Loading details"]');
      if (loader) marks.sawLoader = true;
      if (marks.details === undefined && marks.sawLoader && !loader) marks.details = performance.now() - t0;
      if (marks.asked === undefined && p && p.textContent.includes("Loading preview")) marks.asked = performance.now() - t0;
      if (marks.answered === undefined && p && p.querySelector('img[alt="Preview of ' + key + '"]')) marks.answered = performance.now() - t0;
      const i = picture();
      if (!i) return;
      obs.disconnect(); clearTimeout(timer); document.removeEventListener("load", check, true);
      resolve(i);
    };
    obs = new MutationObserver(check);
    obs.observe(document.body, { subtree: true, childList: true });
    document.addEventListener("load", check, true);
    timer = setTimeout(() => { obs.disconnect(); resolve(null); }, 30000);
    check();
  });
  // A build that cannot draw the image: what its panel says instead.
  if (!img) return { failed: (document.querySelector(panel)?.textContent || "").slice(0, 200) };
  const loaded = performance.now() - t0;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const ratio = Math.min(4, Math.max(1, devicePixelRatio || 1));
  const frame = img.parentElement;
  return { ms: performance.now() - t0, ...marks, loaded, width: img.naturalWidth, height: img.naturalHeight,
           askedBox: [Math.round(Math.max(120, frame?.clientWidth || 296) * ratio), Math.round(288 * ratio)] };`;

// One build's round: answers { image: { ms, cpu: {...}, box } } and the waiting window's CPU.
async function round(binary) {
  const work = mkdtempSync(join(tmpdir(), "ostrel-preview-window-"));
  const env = privateEnv(work, { LIBGL_ALWAYS_SOFTWARE: "1" });
  const wm = await startWindowManager(env);
  const d = await startDriver(env, { ports: [5200, 1000] });
  const out = { images: {}, waiting: null };
  try {
    const session = await d.newSession(binary);
    const exec = (script, args) => d.exec(session, script, args);
    const call = (cmd, args) => d.call(session, cmd, args);
    // On a timeout it says what the properties panel shows.
    const pageWait = (script, what, args = [], tries = 300) => waitFor(() => exec(script, args), what, tries).catch(async (e) => {
      const panel = await exec(`return (document.querySelector(arguments[0])?.textContent ?? "no panel").slice(0, 300);`, [PANEL]).catch(() => "no answer");
      throw new Error(`${e.message} (the panel shows ${JSON.stringify(panel)})`);
    });
    await d.wd("POST", `/session/${session}/timeouts`, { script: 90_000 });
    const settings = await call("get_settings", {});
    await call("update_settings", { settings: { ...settings, theme: "light", ui: { ...settings.ui, viewMode: "list", transferPanelOpen: false } } });
    const local = await call("create_profile", {
      input: { name: "Local S3", region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT,
               auth: { type: "static" }, pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: BUCKET },
      credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
    });
    await call("create_profile", {
      input: { name: "Stalling", region: "us-east-1", endpoint: stallEndpoint, auth: { type: "static" }, pathStyle: true,
               options: { allowInsecureHttp: true, maxAttempts: 1 }, defaultBucket: "bk" },
      credentials: { accessKeyId: "AKIDPREVIEWSTALL0000", secretAccessKey: "stall-secret" },
    });
    await d.wd("POST", `/session/${session}/window/rect`, { width: 1280, height: 820 });
    await exec("location.reload(); return true;");
    await sleep(300);
    const open = (name) => pageWait(`const b = [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((x) => x.textContent.includes(arguments[0]));
      if (!b) return null; b.click(); return true;`, `the connection ${name}`, [name]);
    await open("Local S3");
    await pageWait(`return document.querySelectorAll(arguments[0] + ' [role="row"][aria-selected]').length === arguments[1];`, "the images listed", [GRID, images.length + 1]);
    // The properties panel, opened on the warm-up picture.
    await pageWait(PRESS_ROW, "the warm-up row", [GRID, WARM]);
    await pageWait(`const b = document.querySelector('[role="toolbar"] button[aria-label="Properties"]'); if (!b) return null;
      if (!document.querySelector(arguments[0])) b.click(); return !!document.querySelector(arguments[0]);`, "the properties panel", [PANEL]);
    await pageWait(`const img = document.querySelector(arguments[0] + ' img[alt="Preview of ' + arguments[1] + '"]'); return !!(img && img.complete && img.naturalWidth);`,
      "the warm-up picture", [PANEL, WARM]);
    const program = programOf(d.driver);
    const web = webProcessesOf(program)[0];
    const net = named(program, "WebKitNetwork")[0];
    // PREVIEW_PERF=FILE: a call-graph profile of the program and its web process over the
    // selections of the first round of the first build (perf record).
    const profiling = process.env.PREVIEW_PERF && binary === binaries[0] && !results.get(binary).length
      ? spawn("perf", ["record", "-F", "1999", "-g", "-o", process.env.PREVIEW_PERF, "-p", `${program},${web}`], { stdio: "ignore" }) : null;
    if (profiling) await sleep(1500);
    for (const image of images) {
      await sleep(1000);
      const before = { program: cpuOf(program), web: cpuOf(web), net: cpuOf(net), reaped: statOf(program).reaped };
      // The decoder's CPU, read while it runs: the last figure seen for each of its pids.
      const decoders = new Map();
      const poll = setInterval(() => {
        for (const pid of named(program, "ostrel-decode")) decoders.set(pid, cpuOf(pid) || decoders.get(pid) || 0);
      }, 2);
      let got;
      try {
        got = await d.execAsync(session, `return await (async () => { ${SELECT} })();`, [GRID, PANEL, image]);
      } finally {
        clearInterval(poll);
      }
      if (!("ok" in got)) throw new Error(`${image}: ${got.err?.message ?? JSON.stringify(got.err)}`);
      if (got.ok.failed !== undefined) {
        out.images[image] = { failed: got.ok.failed };
        continue;
      }
      const tree = statOf(program).reaped - before.reaped;
      const decoder = [...decoders.values()].reduce((a, b) => a + b, 0);
      out.images[image] = {
        ms: got.ok.ms,
        marks: [got.ok.details ?? NaN, got.ok.asked ?? NaN, got.ok.answered ?? NaN, got.ok.loaded],
        box: [got.ok.width, got.ok.height],
        boxAsked: got.ok.askedBox,
        cpu: { program: cpuOf(program) - before.program, web: cpuOf(web) - before.web, net: cpuOf(net) - before.net,
               decoder, bwrap: Math.max(0, tree - decoder), tree },
      };
    }
    if (profiling) {
      const ended = new Promise((r) => profiling.once("exit", r));
      profiling.kill("SIGINT");
      await ended;
    }
    // The command alone, asked by the page for the box the panel drew: its round trip less the
    // page's own drawing.
    for (const image of images) {
      const drawnAs = out.images[image];
      if (!drawnAs?.box) continue;
      const times = [];
      for (let i = 0; i < 3; i++) {
        const t = await d.execAsync(session, `const t0 = performance.now();
          await window.ostrelBridge.invoke("preview_image", { profileId: arguments[0], bucket: arguments[1], key: arguments[2], requestId: "bench-" + arguments[3], width: arguments[4], height: arguments[5] });
          return performance.now() - t0;`, [local.id, BUCKET, image, `${image}-${i}`, drawnAs.boxAsked[0], drawnAs.boxAsked[1]]);
        if ("ok" in t) times.push(t.ok);
      }
      drawnAs.command = times.length ? median(times) : NaN;
    }
    // The window while a preview waits for its bytes.
    await open("Stalling");
    await pageWait(PRESS_ROW, "the waiting row", ['[role="grid"][aria-label^="Contents of bk/"]', "waiting.jpg"]);
    await pageWait(`const a = document.querySelector(arguments[0]); return !!a && a.textContent.includes("Loading preview");`, "the loading line", [PANEL]);
    await sleep(1000);
    const w0 = { program: cpuOf(program), web: cpuOf(web), net: cpuOf(net) };
    await sleep(3000);
    out.waiting = { program: (cpuOf(program) - w0.program) / 3, web: (cpuOf(web) - w0.web) / 3, net: (cpuOf(net) - w0.net) / 3 };
    await call("delete_profile", { id: local.id }).catch(() => {});
    await d.wd("DELETE", `/session/${session}`).catch(() => {});
  } finally {
    await d.stop();
    wm?.kill();
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}

const results = new Map(binaries.map((b) => [b, []]));
try {
  for (let r = 0; r < rounds; r++) {
    // Which build goes first swaps each round.
    for (const b of r % 2 ? [...binaries].reverse() : binaries) results.get(b).push(await round(b));
  }
} finally {
  stall.stop();
}

// The bare figures, with each image's box as the first build drew it.
const bareOf = {};
const work = mkdtempSync(join(tmpdir(), "ostrel-preview-bare-"));
for (const image of images) {
  const drawnBy = [...results.values()].flat().map((x) => x.images[image]).find((x) => x.box);
  if (!drawnBy) continue;
  const [w, h] = drawnBy.box;
  const fetches = [];
  for (let i = 0; i < 9; i++) fetches.push((await timedGet(BUCKET, image)).ms);
  const bytes = readFileSync(join(fixtures, image));
  const decodes = [];
  const cpus = [];
  for (let i = 0; i < 9; i++) {
    const t0 = performance.now();
    const run = spawnSync("/usr/bin/time", ["-f", "%U %S", "-o", join(work, "t"), bare, String(w), String(h)], { input: bytes, maxBuffer: 64 << 20 });
    decodes.push(performance.now() - t0);
    if (run.status !== 0) throw new Error(`bare_decode failed on ${image}`);
    const [u, s] = readFileSync(join(work, "t"), "utf8").trim().split(/\s+/).map(Number);
    cpus.push(u + s);
  }
  bareOf[image] = { fetch: median(fetches), decode: median(decodes), cpu: median(cpus) };
}
rmSync(work, { recursive: true, force: true });

console.log(`preview in the window, ${rounds} rounds, ${availableParallelism()} cores, load ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
for (const image of images) {
  const b = bareOf[image];
  const size = readFileSync(join(fixtures, image)).length;
  if (!b) {
    console.log(`\n${image} (${Math.round(size / 1024)} KiB): drawn by no build`);
    continue;
  }
  const box = [...results.values()].flat().map((x) => x.images[image]).find((x) => x.box).box;
  console.log(`\n${image} (${Math.round(size / 1024)} KiB, drawn ${box[0]}x${box[1]}): bare fetch ${b.fetch.toFixed(0)} ms + bare decode ${b.decode.toFixed(0)} ms (${b.cpu.toFixed(3)} CPU-s) = ${(b.fetch + b.decode).toFixed(0)} ms`);
  for (const bin of binaries) {
    const failed = results.get(bin).map((x) => x.images[image]).find((x) => x.failed !== undefined);
    if (failed) {
      console.log(`  ${bin}: not drawn; the panel says ${JSON.stringify(failed.failed)}`);
      continue;
    }
    const rs = results.get(bin).map((x) => x.images[image]);
    const ms = rs.map((x) => x.ms);
    const c = (k) => median(rs.map((x) => x.cpu[k])).toFixed(3);
    console.log(`  ${bin}: selection to picture ${span(ms)} ms, ${(median(ms) / (b.fetch + b.decode)).toFixed(2)}x the bare fetch and decode; ` +
      `CPU-s: program ${c("program")}, web ${c("web")}, network ${c("net")}, decoder ${c("decoder")}, bwrap ${c("bwrap")} (the two ${c("tree")})`);
    const mark = (i) => median(rs.map((x) => x.marks[i])).toFixed(0);
    const command = median(rs.map((x) => x.command ?? NaN));
    if (Number.isFinite(command)) console.log(`    the command alone, asked by the page: ${command.toFixed(0)} ms`);
    console.log(`    from the press: the details ${mark(0)} ms, the picture asked for ${mark(1)}, its answer in the page ${mark(2)}, loaded ${mark(3)}, drawn ${median(ms).toFixed(0)}`);
  }
}
console.log(`\nthe window while "Loading preview…" shows (CPU-s a second, median of ${rounds}):`);
for (const bin of binaries) {
  const ws = results.get(bin).map((x) => x.waiting);
  const m = (k) => median(ws.map((x) => x[k]));
  console.log(`  ${bin}: program ${m("program").toFixed(3)}, web ${m("web").toFixed(3)}, network ${m("net").toFixed(3)}; all ${(m("program") + m("web") + m("net")).toFixed(3)}`);
}
console.log(`(${basename(bare)}: the same bytes, the same box, gdk-pixbuf or librsvg alone, no sandbox)`);
