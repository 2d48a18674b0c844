// Journeys of the image preview against the S3 test server. Images are drawn by the program's
// decoder process; the page shows only its small picture. Hostile images the journey makes itself
// (huge declared sizes, an image that comes before the canvas that understates it, many frames,
// many scans, lying and truncated data, an unknown format) each previewed by selecting it while
// the web process's memory and the page's answers are sampled, each ending in a refusal or a
// picture within the panel and no decoder left running; SVG documents (nested references,
// filters, scripts, external references) drawn as pictures within the same limits; a decode left
// for another file is ended; and normal images that still preview, drawn at the panel's size.
import { createServer } from "node:http";
import { apng, blackPng, gif, hugeAvif, hugeWebp, icoOf, lyingPng, manyScansJpeg, rgbaPng, rleBmp, webpImageBeforeCanvas } from "../images.mjs";
import { descendants, statOf } from "../webdriver.mjs";
import { PANEL, previewTools, withPreviewBucket } from "../preview.mjs";

// The web process may grow this much above its idle size while any image is previewed.
const RSS_BUDGET_MB = 300;
// The decoder process's wall-clock bound (60 s, set where the program starts it): a preview is
// watched for longer, so that a decode the bound ends on a loaded machine shows its answer.
const DECODER_WALL_S = 60;

export default async function imagePreview(h) {
  const { journey, expect, exec, execAsync, sleep } = h;
  if (!h.services) return;
  const session = () => h.session;
  const bucket = `img-${Date.now().toString(36)}`;
  const name = "Image preview S3";

  // A listener on loopback that counts what reaches it: an SVG's external reference points here.
  let hits = 0;
  const outside = createServer((req, res) => {
    hits++;
    res.end("x");
  });
  await new Promise((r) => outside.listen(0, "127.0.0.1", r));
  const outsideUrl = `http://127.0.0.1:${outside.address().port}`;

  // A screenshot-like PNG: flat panels, lines of "text", a few colours.
  const screenshot = rgbaPng(1200, 800, (x, y) => {
    if (y < 40) return [40, 44, 52, 255];
    if (x < 220) return y % 28 < 14 && x > 16 && x < 180 ? [200, 200, 210, 255] : [30, 33, 40, 255];
    return y % 22 < 8 && (x * 7 + y) % 53 > 5 ? [20, 20, 20, 255] : [250, 250, 250, 255];
  });
  const animation = gif(64, 48, [0, 1, 2].map((n) => ({ width: 64, height: 48, index: (x, y) => ((x + y + n * 40) * 3) & 255 })));
  const filter = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="30000" height="30000"><filter id="f"><feTurbulence baseFrequency="0.9" numOctaves="100"/><feGaussianBlur stdDeviation="5000"/></filter><rect width="100%" height="100%" filter="url(#f)"/></svg>');
  const files = {
    "screenshot.png": screenshot,
    "animation.gif": animation,
    "icon.svg": Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="10" fill="#3b82f6"/></svg>'),
    "at-the-bound.png": blackPng(4096, 4096),
    "png-16384.png": blackPng(16_384, 16_384),
    "png-23000.png": blackPng(23_000, 23_000),
    "apng-2000-frames.png": apng(1024, 1024, 2000),
    "gif-huge-screen.gif": gif(16_384, 16_384, [{ width: 1, height: 1, index: () => 0 }]),
    "gif-5000-frames.gif": gif(1000, 1000, Array.from({ length: 5000 }, () => ({ width: 1, height: 1, index: () => 0 }))),
    "rle-20000.bmp": rleBmp(20_000, 20_000),
    "jpeg-10000-scans.jpg": manyScansJpeg(10_000),
    "webp-huge.webp": hugeWebp(16_383, 16_383),
    "webp-image-before-canvas.webp": webpImageBeforeCanvas(16_383, 16_383),
    "avif-huge.avif": hugeAvif(20_000, 20_000),
    "ico-huge.ico": icoOf(blackPng(16_384, 16_384)),
    "lying.png": lyingPng(3000, 3000),
    "truncated.png": screenshot.subarray(0, screenshot.length >> 1),
    "not-an-image.png": Buffer.from("these bytes are text, not a picture\n".repeat(100)),
    "nested-use.svg": nestedUseSvg(),
    "filter.svg": filter,
    "filter-left.svg": filter,
    "filter-reload.svg": filter,
    "script.svg": Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" onload="window.__svgRan=1" width="10" height="10"><script>window.__svgRan=2</script><image href="${outsideUrl}/image.png" width="10" height="10"/><use xlink:href="${outsideUrl}/sprite.svg#a"/></svg>`),
  };

  const { waitFor, select, answersUntilShown, bound, rssMb } = previewTools(h, bucket);
  // The decoder processes below the driver (the program's children).
  const decoders = () => descendants(h.driverPid).filter((pid) => {
    try {
      return statOf(pid).comm === "ostrel-decode";
    } catch {
      return false;
    }
  });
  // What the preview of a key shows once it has settled: its picture, its text, its failure or
  // its note (an image too large for the decoder's limits).
  const SETTLED = `const a = document.querySelector(arguments[0]);
    const head = a && [...a.querySelectorAll("div[title]")].find((e) => e.title === arguments[1]);
    if (!a || !head) return null;
    const img = a.querySelector('img[alt="Preview of ' + arguments[1] + '"]');
    const pre = a.querySelector('pre[aria-label="Preview of ' + arguments[1] + '"]');
    const alert = a.querySelector('[role="alert"]');
    const note = a.querySelector('p[role="status"]');
    if (!(img && img.complete && img.naturalWidth > 0) && !pre && !alert && !note) return null;
    return { img: img ? { src: img.src.slice(0, 5), width: img.naturalWidth, height: img.naturalHeight, shown: img.getBoundingClientRect().width } : null,
             text: pre ? pre.textContent.slice(0, 400) : null, alert: alert ? alert.textContent : null, note: note ? note.textContent : null,
             animated: a.textContent.includes("Animated image: first frame shown"),
             box: img ? img.parentElement.parentElement.clientWidth : 0,
             open: [...a.querySelectorAll("button")].some((b) => b.textContent.includes("Open with default app")) };`;
  const settled = (key, tries = 300) => waitFor(SETTLED, `the preview of ${key}`, [PANEL, key], tries);

  // The page's own answers: a timer fires and a click lands, each within a second.
  const pageAnswers = async () => {
    const r = await execAsync(session(), `const t0 = performance.now();
      await new Promise((r) => setTimeout(r, 10));
      const timer = performance.now() - t0;
      let clicked = false;
      const b = document.createElement("button");
      b.onclick = () => { clicked = true; };
      document.body.appendChild(b); b.click(); b.remove();
      return { timer, clicked };`);
    expect(r.ok && r.ok.clicked && r.ok.timer < 1000, `the page did not answer: ${JSON.stringify(r)}`);
  };
  // Selects KEY and samples memory and answers until its preview settles and a second after.
  const previewWatched = async (key, idle, limit) => {
    await select(key);
    let peak = rssMb();
    const { shown, slowest, started } = await answersUntilShown(key, () => exec(session(), SETTLED, [PANEL, key]),
      { seconds: DECODER_WALL_S + 15, pause: 100, each: () => { peak = Math.max(peak, rssMb()); } });
    for (let i = 0; i < 10; i++) {
      await sleep(100);
      peak = Math.max(peak, rssMb());
    }
    await pageAnswers();
    expect(decoders().length === 0, `a decoder process is still running after ${key} settled`);
    console.log(`     ${key}: ${shown.alert ?? shown.note ?? (shown.img ? `drawn ${shown.img.width}x${shown.img.height}` : "text")} after ${Date.now() - started} ms; ` +
      `web process peak ${Math.round(peak)} MB (idle ${Math.round(idle)} MB), slowest answer ${slowest} ms (bound ${limit} ms)`);
    expect(peak - idle <= RSS_BUDGET_MB, `the web process grew ${Math.round(peak - idle)} MB above idle while ${key} was previewed`);
    expect(slowest <= limit, `get_settings took ${slowest} ms while ${key} was previewed`);
    return shown;
  };

  try {
    // A photo-like JPEG, encoded by the page's own canvas: gradients, circles and noise.
    const photo = await execAsync(session(), `const c = document.createElement("canvas"); c.width = 1600; c.height = 1200;
      const g = c.getContext("2d"); const grad = g.createLinearGradient(0, 0, 1600, 1200);
      grad.addColorStop(0, "#4a7ab0"); grad.addColorStop(0.6, "#e0c080"); grad.addColorStop(1, "#305020");
      g.fillStyle = grad; g.fillRect(0, 0, 1600, 1200);
      for (let i = 0; i < 400; i++) { g.fillStyle = "hsla(" + (i * 37 % 360) + ",60%,50%,0.3)"; g.beginPath(); g.arc((i * 97) % 1600, (i * 61) % 1200, 20 + (i % 90), 0, 7); g.fill(); }
      const d = c.toDataURL("image/jpeg", 0.9); c.width = c.height = 0; return d.slice(d.indexOf(",") + 1);`);
    expect(photo.ok, `the page made no JPEG: ${JSON.stringify(photo.err)}`);
    files["photo.jpg"] = Buffer.from(photo.ok, "base64");

    await withPreviewBucket(h, { name, bucket, files, listed: "the images listed" }, async () => {
      // The idle size: the listing shown, a normal image previewed once (the preview's code loaded).
      await select("screenshot.png");
      await settled("screenshot.png");
      await sleep(1500);
      const idle = [rssMb(), (await sleep(300), rssMb()), (await sleep(300), rssMb())].sort((a, b) => a - b)[1];

      const TOO_LARGE = /^This image is too large to preview \(/;
      // A refusal of the decoder, or its first frame drawn within the panel.
      const REFUSED_OR_DRAWN = /^This image (is too large to preview|could not be shown|took too long to draw)/;
      for (const [key, what, message] of [
        ["png-16384.png", "a PNG of 16,384 x 16,384 (31 KB)", /^This image is too large to preview \(16384 × 16384\)\.$/],
        ["png-23000.png", "a PNG of 23,000 x 23,000 (64 KB)", /^This image is too large to preview \(23000 × 23000\)\.$/],
        ["webp-image-before-canvas.webp", "a WebP whose 16,383 x 16,383 image comes before a VP8X of 1 x 1 (52 bytes)", /^This image is too large to preview \(16383 × 16383\)\.$/],
        ["apng-2000-frames.png", "an APNG of 2,000 frames of 1,024 x 1,024", REFUSED_OR_DRAWN],
        ["gif-huge-screen.gif", "a GIF whose logical screen is 16,384 x 16,384", /^This image is too large to preview \(16384 × 16384\)\.$/],
        ["gif-5000-frames.gif", "a GIF of 5,000 frames on a screen of 1,000 x 1,000", REFUSED_OR_DRAWN],
        ["rle-20000.bmp", "a run-length BMP of 20,000 x 20,000", /^This image is too large to preview \(20000 × 20000\)\.$/],
        ["jpeg-10000-scans.jpg", "a progressive JPEG of 10,000 scans", REFUSED_OR_DRAWN],
        ["webp-huge.webp", "a WebP of 16,383 x 16,383", TOO_LARGE],
        ["avif-huge.avif", "an AVIF of 20,000 x 20,000", REFUSED_OR_DRAWN],
        ["ico-huge.ico", "an ICO holding a PNG of 16,384 x 16,384", REFUSED_OR_DRAWN],
        ["lying.png", "a PNG whose data cannot hold its declared 3,000 x 3,000", REFUSED_OR_DRAWN],
        ["truncated.png", "a PNG cut in half", REFUSED_OR_DRAWN],
        ["not-an-image.png", "a text named like a PNG", /^This file is not an image that Ostrel can preview\.$/],
        // Stopped by the decoder's bounds: its own count of references, or on a loaded machine
        // (the decoder runs at a lower priority) the wall-clock bound.
        ["nested-use.svg", "an SVG of nested <use> references", /^This image (is too complex to draw|took too long to draw)\.$/],
        ["filter.svg", "an SVG filter of page size", REFUSED_OR_DRAWN],
      ])
        await journey(`${what}: a refusal with Open or a picture within the panel, the web process within ${RSS_BUDGET_MB} MB of idle, no decoder left and the page answering`, async () => {
          const limit = await bound();
          const shown = await previewWatched(key, idle, limit);
          const dpr = await exec(session(), "return Math.min(4, Math.max(1, devicePixelRatio));");
          // Too large for the decoder: a plain note; any other refusal: a failure.
          const said = TOO_LARGE.test(shown.note ?? "") ? shown.note : shown.alert;
          const refused = !shown.img && message.test(said ?? "") && shown.open;
          const drawn = message === REFUSED_OR_DRAWN && shown.img && shown.img.width <= Math.ceil(shown.box * dpr) && shown.img.height <= 288 * dpr;
          expect(refused || drawn, `preview ${JSON.stringify(shown)}`);
        });

      await journey(`an image at the pixel bound (4,096 x 4,096) is drawn at the panel's size, within ${RSS_BUDGET_MB} MB of idle`, async () => {
        const shown = await previewWatched("at-the-bound.png", idle, await bound());
        const dpr = await exec(session(), "return Math.min(4, Math.max(1, devicePixelRatio));");
        expect(shown.img && shown.img.src === "blob:" && shown.img.width <= Math.ceil(shown.box * dpr) && shown.img.height <= 288 * dpr, `preview ${JSON.stringify(shown)}`);
      });

      await journey("an SVG's scripts never run and its external references never load", async () => {
        await exec(session(), "delete window.__svgRan; return true;");
        const shown = await previewWatched("script.svg", idle, await bound());
        await sleep(500);
        const ran = await exec(session(), "return window.__svgRan ?? null;");
        expect((shown.img || shown.alert) && ran === null && hits === 0, `preview ${JSON.stringify(shown)}, ran ${ran}, ${hits} requests outside`);
      });

      await journey("a decode left for another file is ended: the next file is drawn, no decoder stays and the page answers", async () => {
        await select("filter-left.svg");
        await sleep(300);
        const running = decoders().length;
        const shown = await previewWatched("screenshot.png", idle, await bound());
        expect(shown.img && shown.img.src === "blob:" && shown.img.width > 0, `preview ${JSON.stringify(shown)} (${running} decoder running when it was left)`);
      });

      // After every hostile file: normal images still preview, each drawn no larger than the panel.
      for (const [key, what, w, hgt] of [
        ["photo.jpg", "a photo-like JPEG", 1600, 1200],
        ["animation.gif", "an animated GIF of three frames (its first frame)", 64, 48],
      ])
        await journey(`${what} still previews, drawn at the panel's size`, async () => {
          const shown = await previewWatched(key, idle, await bound());
          const dpr = await exec(session(), "return Math.min(4, Math.max(1, devicePixelRatio));");
          const fit = Math.min(1, (shown.box * dpr) / w, (288 * dpr) / hgt);
          expect(shown.img && shown.img.src === "blob:" && Math.abs(shown.img.width - Math.round(w * fit)) <= 1 && shown.img.height <= Math.round(hgt * fit) + 1 && shown.open === false &&
            shown.animated === key.endsWith(".gif"),
            `preview ${JSON.stringify(shown)} (box ${shown.box}, ratio ${dpr})`);
        });

      await journey("a screenshot PNG previews again at once, and a small SVG icon is drawn as a picture, its text one press away", async () => {
        await select("screenshot.png");
        const png = await settled("screenshot.png", 20);
        expect(png.img && png.img.src === "blob:" && png.img.width > 0, `preview ${JSON.stringify(png)}`);
        await select("icon.svg");
        const svg = await settled("icon.svg");
        expect(svg.img && svg.img.width > 0 && !svg.alert, `preview ${JSON.stringify(svg)}`);
        // The picture's pixels hold the icon's blue.
        const blue = await execAsync(session(), `const img = document.querySelector('img[alt="Preview of icon.svg"]');
          const c = document.createElement("canvas"); c.width = img.naturalWidth; c.height = img.naturalHeight;
          const g = c.getContext("2d"); g.drawImage(img, 0, 0);
          const d = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data; return [d[0], d[1], d[2], d[3]];`);
        expect(blue.ok && Math.abs(blue.ok[0] - 0x3b) < 8 && Math.abs(blue.ok[2] - 0xf6) < 8 && blue.ok[3] === 255, `the icon's centre ${JSON.stringify(blue)}`);
        await exec(session(), `const b = [...document.querySelectorAll(arguments[0] + " button")].find((x) => x.textContent === "Show as text"); b.click(); return true;`, [PANEL]);
        const text = await settled("icon.svg");
        expect(text.text && text.text.startsWith("<svg") && text.text.includes("circle"), `text ${JSON.stringify(text)}`);
      });

      // Last: the page it leaves is a fresh one.
      await journey("a decode whose page is reloaded is ended with it", async () => {
        await select("filter-reload.svg");
        let running = 0;
        for (let i = 0; i < 20 && !running; i++) running = (await sleep(50), decoders().length);
        await exec(session(), "location.reload(); return true;");
        let left = decoders().length;
        for (let i = 0; i < 50 && left; i++) left = (await sleep(100), decoders().length);
        expect(left === 0, `${left} decoder processes still run after the page was reloaded (${running} before)`);
      });
    });
  } finally {
    outside.close();
  }
}

// Ten levels of ten <use> references each: a billion circles if drawn (2 KB).
function nestedUseSvg() {
  let defs = '<circle id="l0" cx="1" cy="1" r="1"/>';
  for (let i = 1; i <= 10; i++)
    defs += `<g id="l${i}">${Array.from({ length: 10 }, (_, j) => `<use href="#l${i - 1}" x="${j}"/>`).join("")}</g>`;
  return Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000"><defs>${defs}</defs><use href="#l10"/></svg>`);
}
