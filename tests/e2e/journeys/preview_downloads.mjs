// Arrowing through large photographs on a slow server: each preview's download ends when the
// next file is selected (the server sees its connection closed), so one runs at a time; the last
// photograph is drawn once its own bytes arrive, and the program's memory stays flat. A preview
// that waits for its bytes costs the window next to nothing.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { startScriptedServer } from "../../tools/scripted_server.mjs";
import { PANEL, previewTools } from "../preview.mjs";
import { programOf, statOf } from "../webdriver.mjs";

const PHOTOS = 8;
// A download left running meets the next one for no longer than this, in seconds: the close
// reaches the server at once, and its drip notices it between two pieces.
const OVERLAP_S = 2;
// What the window (its web process and the program) may spend a second while a preview waits.
const WAITING_CPU_S = 0.1;

export default async function previewDownloads(h) {
  const { journey, expect, exec, execAsync, wd, sleep, call } = h;
  if (!h.services) return;
  const session = () => h.session;
  const { GRID, waitFor, openConnection, select, cpuOver } = previewTools(h, "bk");
  const programRssMb = () => {
    const pid = programOf({ pid: h.driverPid });
    const m = pid && /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) / 1024 : 0;
  };

  // A 24-megapixel photograph, encoded by the page's own canvas.
  const made = await execAsync(session(), `const c = document.createElement("canvas"); c.width = 6000; c.height = 4000;
    const g = c.getContext("2d"); const grad = g.createLinearGradient(0, 0, 6000, 4000);
    grad.addColorStop(0, "#4a7ab0"); grad.addColorStop(0.6, "#e0c080"); grad.addColorStop(1, "#305020");
    g.fillStyle = grad; g.fillRect(0, 0, 6000, 4000);
    for (let i = 0; i < 600; i++) { g.fillStyle = "hsla(" + (i * 37 % 360) + ",60%,50%,0.3)"; g.beginPath(); g.arc((i * 397) % 6000, (i * 261) % 4000, 40 + (i % 200), 0, 7); g.fill(); }
    const d = c.toDataURL("image/jpeg", 0.85); c.width = c.height = 0; return d.slice(d.indexOf(",") + 1);`);
  expect(made.ok, `the page made no JPEG: ${JSON.stringify(made.err)}`);
  const photo = Buffer.from(made.ok, "base64");
  const size = photo.length;
  const keys = Array.from({ length: PHOTOS }, (_, i) => `photo-${i + 1}.jpg`);

  const server = await startScriptedServer(join(h.work, "slow-photos.port"));
  const endpoint = `http://127.0.0.1:${server.port}`;
  const control = (path, init) => fetch(`${endpoint}/__control/${path}`, init);
  const original = await call("get_settings", {});
  let profile;
  try {
    const loaded = await control("script", {
      method: "PUT",
      body: JSON.stringify({
        rules: [
          { method: "HEAD", path_prefix: "/bk/photo-",
            response: { status: 200, content_length: size,
              headers: { "Content-Type": "image/jpeg", ETag: '"photo"', "Last-Modified": "Wed, 01 Jan 2025 00:00:00 GMT" } } },
          { method: "GET", query: { "list-type": "2" },
            response: { status: 200, headers: { "Content-Type": "application/xml" },
              body: `<ListBucketResult><Name>bk</Name><KeyCount>${PHOTOS + 1}</KeyCount><IsTruncated>false</IsTruncated>` +
                [...keys, "waiting.jpg"].map((k) => `<Contents><Key>${k}</Key><Size>${size}</Size><ETag>"photo"</ETag></Contents>`).join("") +
                "</ListBucketResult>" } },
          { method: "HEAD", path: "/bk/waiting.jpg",
            response: { status: 200, content_length: size, headers: { "Content-Type": "image/jpeg", ETag: '"photo"' } } },
          // A download that never ends.
          { method: "GET", path: "/bk/waiting.jpg",
            response: { status: 206, headers: { "Content-Type": "image/jpeg", "Content-Range": `bytes 0-${size - 1}/${size}` },
              body_base64: photo.toString("base64"), stall_after: 1024 } },
          // About 320 KB a second: each photograph takes seconds to arrive.
          { method: "GET", path_prefix: "/bk/photo-",
            response: { status: 206, headers: { "Content-Type": "image/jpeg", "Content-Range": `bytes 0-${size - 1}/${size}`, ETag: '"photo"' },
              body_base64: photo.toString("base64"), drip: [32_768, 0.1] } },
        ],
        default: { status: 404, headers: { "Content-Type": "application/xml" }, body: "<Error><Code>NoSuchKey</Code></Error>" },
      }),
    });
    expect(loaded.ok, `the scripted server refused its script: ${loaded.status}`);
    profile = await call("create_profile", {
      input: { name: "Slow photos", region: "us-east-1", endpoint, auth: { type: "static" }, pathStyle: true,
               options: { allowInsecureHttp: true, maxAttempts: 1 }, defaultBucket: "bk" },
      credentials: { accessKeyId: "AKIDSLOWPHOTOS000000", secretAccessKey: "slow-secret" },
    });
    await call("update_settings", { settings: { ...original, ui: { ...original.ui, viewMode: "list", transferPanelOpen: false } } });
    await wd("POST", `/session/${session()}/window/rect`, { width: 1280, height: 820 });
    await exec(session(), "location.reload(); return true;");
    await sleep(300);
    await openConnection("Slow photos");
    await waitFor(`return document.querySelectorAll(arguments[0] + ' [role="row"][aria-selected]').length === ${PHOTOS + 1};`, "the photographs listed", [GRID]);

    await journey(`arrowing through ${PHOTOS} photographs of ${Math.round(size / 1024)} KB on a slow server downloads one at a time, draws the last and keeps the program's memory flat`, async () => {
      const gets = async () => (await (await control("log")).json()).filter((r) => r.method === "GET" && r.path.startsWith("/bk/photo-"));
      const requested = async (key) => {
        for (let i = 0; i < 200; i++) {
          if ((await gets()).some((r) => r.path === `/bk/${key}`)) return;
          await sleep(50);
        }
        throw new Error(`no download of ${key}`);
      };
      await select(keys[0]);
      await requested(keys[0]);
      const before = programRssMb();
      const grid = Object.values(await wd("POST", `/session/${session()}/element`, { using: "css selector", value: GRID }))[0];
      const pressed = {};
      for (const key of keys.slice(1)) {
        await exec(session(), "document.querySelector(arguments[0]).focus(); return true;", [GRID]);
        pressed[key] = Date.now() / 1000;
        await wd("POST", `/session/${session()}/element/${grid}/value`, { text: "\uE015" });
        await requested(key);
        await sleep(400);
      }
      const last = keys.at(-1);
      const drawn = await waitFor(`const img = document.querySelector(arguments[0] + ' img[alt="Preview of ' + arguments[1] + '"]');
        return img && img.complete && img.naturalWidth > 0 ? { width: img.naturalWidth, height: img.naturalHeight } : null;`,
        `the picture of ${last}`, [PANEL, last], 900);
      const after = programRssMb();
      const log = await gets();
      const byKey = Object.fromEntries(log.map((r) => [r.path.slice(4), r]));
      const spans = keys.map((k) => byKey[k]).filter(Boolean).sort((a, b) => a.drip_from - b.drip_from);
      let overlap = 0;
      for (let i = 1; i < spans.length; i++) overlap = Math.max(overlap, spans[i - 1].drip_to - spans[i].drip_from);
      const left = keys.slice(0, -1).filter((k) => !(byKey[k]?.client_gone && byKey[k].body_sent < size));
      console.log(`     ${log.length} downloads for ${PHOTOS} selections; the longest overlap ${overlap.toFixed(2)} s; ${last} drawn ${drawn.width}x${drawn.height}, ` +
        `its download started ${(byKey[last].drip_from - pressed[last]).toFixed(2)} s after its key; program ${Math.round(before)} -> ${Math.round(after)} MB`);
      expect(log.length === PHOTOS, `${log.length} downloads: ${JSON.stringify(log.map((r) => r.path))}`);
      expect(left.length === 0, `downloads left running after the next file was selected: ${left.join(", ")}`);
      expect(overlap <= OVERLAP_S, `two downloads ran side by side for ${overlap.toFixed(2)} s`);
      expect(!byKey[last].client_gone, `the last photograph's download was ended`);
      expect(drawn.width <= 1600 && drawn.height <= 1200, `the picture is ${drawn.width}x${drawn.height}`);
      expect(after - before <= 64, `the program grew from ${Math.round(before)} MB to ${Math.round(after)} MB`);
    });

    await journey(`a preview waiting for its bytes costs the window at most ${WAITING_CPU_S} CPU-s a second`, async () => {
      await select("waiting.jpg");
      await waitFor(`const a = document.querySelector(arguments[0]); return a && a.textContent.includes("Loading preview…");`, "the loading line", [PANEL]);
      await sleep(1000);
      const program = programOf({ pid: h.driverPid });
      const before = statOf(program).cpu;
      const web = await cpuOver(3000);
      const spent = web + statOf(program).cpu - before;
      console.log(`     the web process ${web.toFixed(2)} CPU-s and the program ${(spent - web).toFixed(2)} CPU-s over 3 s`);
      expect(spent <= 3 * WAITING_CPU_S, `the window spent ${spent.toFixed(2)} CPU-s in 3 s while a preview waited`);
      await select(keys[0]);
    });
  } finally {
    await call("update_settings", { settings: original }).catch(() => {});
    if (profile) await call("delete_profile", { id: profile.id }).catch(() => {});
    server.stop();
  }
}
