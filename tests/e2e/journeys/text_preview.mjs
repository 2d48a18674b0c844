// Journeys of the text preview against the S3 test server: texts whose layout the file decides
// (JSON nested thousands deep, a paragraph that changes direction at every letter, one letter
// under 87,000 accents, a line of 256 KiB, and more of the same kind) are previewed in the real
// window while the window keeps answering within a second and a click on another row takes
// effect at once; ordinary texts and JSON are shown as before.
import { PANEL, previewTools, withPreviewBucket } from "../preview.mjs";

const nested = (depth) => "[".repeat(depth) + "]".repeat(depth);

export default async function textPreview(h) {
  const { journey, expect, exec, wd } = h;
  if (!h.services) return;
  const session = () => h.session;
  const bucket = `text-${Date.now().toString(36)}`;
  const name = "Text preview S3";
  const normal = {
    "hello.txt": "Hello text preview\n\tindented line\nשלום עולם and back to English\n",
    "small.json": '{"name":"ostrel","list":[1,2.5,{"deep":[true,null]}],"empty":{},"text":"a\\nb"}',
  };
  const hostile = {
    "nested-24k.json": `{"a":${nested(12_000)}}`,
    "nested-250k.json": `{"a":${nested(125_000)}}`,
    "hebrew-latin-18k.txt": "אa".repeat(6_000),
    "hebrew-latin-195k.txt": "אa".repeat(65_000),
    "arabic-words.txt": "مرحبا hello عالم world ".repeat(6_000),
    "accents-87k.txt": `a${"\u0301".repeat(87_000)}`,
    "accented-letters.txt": `a${"\u0301".repeat(30)}`.repeat(4_000),
    "direction-controls.txt": "\u202ea\u202b\u05d0\u2067b\u2069".repeat(15_000),
    "one-line-256k.txt": "x".repeat(262_144),
    "newlines-256k.txt": "\n".repeat(262_144),
    "emoji-joined.txt": `👩${"\u200d👩".repeat(40_000)}`,
  };
  const files = { ...normal, ...hostile };
  const { GRID, waitFor, select, settingsTime, answersUntilShown, bound } = previewTools(h, bucket);
  // What the preview of a key shows once all of it is laid out: its text, header and blocks, or its failure.
  const shownOf = (key, tries = 1) => waitFor(`const a = document.querySelector(arguments[0]);
    const pre = a && a.querySelector('pre[aria-label="Preview of ' + arguments[1] + '"]');
    const alert = a && a.querySelector('[role="alert"]');
    if ((!pre || pre.getAttribute("aria-busy") !== "false") && !alert) return null;
    const t0 = performance.now();
    const height = pre ? pre.scrollHeight : 0;
    return { text: pre ? pre.textContent : null, blocks: pre ? pre.children.length : 0, height, layoutMs: performance.now() - t0,
             header: pre ? [...pre.previousElementSibling.children].map((s) => s.textContent) : null, alert: alert ? alert.textContent : null };`,
    `the preview of ${key}`, [PANEL, key], tries);
  // A real click (through the driver) on another row, and the time until the row is selected.
  const clickRow = async (key) => {
    await waitFor(`const row = [...document.querySelectorAll(arguments[0] + ' [role="row"][aria-selected]')].find((r) => r.querySelector('[role="gridcell"]').textContent === arguments[1]);
      if (!row) return null; document.querySelectorAll("[data-e2e-click]").forEach((r) => r.removeAttribute("data-e2e-click")); row.setAttribute("data-e2e-click", ""); return true;`,
      `the row ${key}`, [GRID, key]);
    const el = await wd("POST", `/session/${session()}/element`, { using: "css selector", value: "[data-e2e-click] [role=gridcell]" });
    const t0 = Date.now();
    await wd("POST", `/session/${session()}/element/${Object.values(el)[0]}/click`, {});
    await waitFor(`return document.querySelector("[data-e2e-click]")?.getAttribute("aria-selected") === "true";`, `the click on ${key}`, [], 300);
    return Date.now() - t0;
  };

  await withPreviewBucket(h, { name, bucket, files, listed: "the texts listed" }, async () => {
    await journey("an ordinary text is shown as it is, and whole JSON re-indented with two spaces", async () => {
      await select("hello.txt");
      const text = await shownOf("hello.txt", 100);
      expect(text.text === normal["hello.txt"] && text.header.join("|") === "TXT", `preview ${JSON.stringify(text)}`);
      await select("small.json");
      const json = await shownOf("small.json", 100);
      expect(json.text === JSON.stringify(JSON.parse(normal["small.json"]), null, 2) && json.header.join("|") === "JSON", `preview ${JSON.stringify(json)}`);
    });

    for (const key of Object.keys(hostile))
      await journey(`${key}: previewed while the window answers within a second, and a click takes effect`, async () => {
        const limit = await bound();
        await select(key);
        const { shown, samples, started, slowest: whileShown } = await answersUntilShown(key, () => shownOf(key), { seconds: 60, pause: 100 });
        let slowest = whileShown;
        // Layout of what was handed over, and answers just after it.
        for (let i = 0; i < 3; i++) slowest = Math.max(slowest, await settingsTime());
        const click = await clickRow("hello.txt");
        console.log(`     ${samples} answers, the slowest ${slowest} ms (bound ${limit} ms); shown after ${Date.now() - started} ms in ${shown.blocks} blocks,` +
          ` layout read in ${shown.layoutMs.toFixed(0)} ms; header ${JSON.stringify(shown.header)}; a click took ${click} ms`);
        expect(shown.text !== null && !shown.alert, `preview ${JSON.stringify({ ...shown, text: shown.text?.slice(0, 80) })}`);
        expect(slowest <= limit, `get_settings took ${slowest} ms while ${key} was previewed`);
        expect(click <= limit, `a click took ${click} ms after ${key} was previewed`);
        const next = await shownOf("hello.txt", 100);
        expect(next.text === normal["hello.txt"], `the next preview ${JSON.stringify(next)}`);
      });

    await journey("the hostile texts are shown in full, less only the surplus marks the header counts", async () => {
      for (const [key, body] of [["nested-24k.json", hostile["nested-24k.json"]], ["hebrew-latin-18k.txt", hostile["hebrew-latin-18k.txt"]], ["one-line-256k.txt", hostile["one-line-256k.txt"]]]) {
        await select(key);
        const shown = await shownOf(key, 100);
        expect(shown.text === body && shown.header.length === 1, `${key}: ${shown.text?.length} of ${body.length} characters, header ${JSON.stringify(shown.header)}`);
      }
      await select("accents-87k.txt");
      const accents = await shownOf("accents-87k.txt", 100);
      const left = await exec(session(), "return new Intl.NumberFormat().format(86970);");
      expect(accents.text === `a${"\u0301".repeat(30)}…` && accents.header.includes(`${left} combining marks left out`), `accents ${JSON.stringify({ ...accents, text: accents.text?.length })}`);
    });
  });
}
