// Copy, move and rename of objects and folders through the real window (F2, the context menu,
// Copy to… and Move to…, copy or cut and paste into another bucket), each checked on the S3 test
// server with the reference client (aws-cli) and followed by a command the program must still
// answer.
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const CTRL = "\uE009";
const SHIFT = "\uE008";
const RELEASE = "\uE000";
const ENTER = "\uE007";
const ESCAPE = "\uE00C";
const F2 = "\uE032";

export default async function copyMoveJourneys(h) {
  const { journey, expect, exec, wd, sleep, call } = h;
  if (!h.services) return;
  const s = () => `/session/${h.session}`;
  const s3 = {
    endpoint: process.env.S3_TEST_ENDPOINT,
    region: process.env.S3_TEST_REGION || "us-east-1",
    here: `cm-${Date.now().toString(36)}`,
  };
  s3.there = `${s3.here}-b`;
  const scratch = mkdtempSync(join(tmpdir(), "ostrel-copymove-"));

  // The reference client, on its own: no profile files, the test server's keys.
  const aws = (...args) => {
    const r = spawnSync("aws", ["s3api", ...args, "--endpoint-url", s3.endpoint, "--region", s3.region, "--output", "json"], {
      encoding: "utf8",
      env: { ...process.env, AWS_ACCESS_KEY_ID: process.env.S3_TEST_ACCESS_KEY, AWS_SECRET_ACCESS_KEY: process.env.S3_TEST_SECRET_KEY,
             AWS_CONFIG_FILE: "/dev/null", AWS_SHARED_CREDENTIALS_FILE: "/dev/null" },
    });
    if (r.status !== 0) throw new Error(`aws s3api ${args[0]} failed (the reference client is needed): ${r.error || r.stderr}`);
    return r.stdout.trim() ? JSON.parse(r.stdout) : null;
  };
  const keysOf = (bucket) => {
    const out = aws("list-objects-v2", "--bucket", bucket);
    return ((out && out.Contents) || []).map((o) => o.Key).sort();
  };
  const bodyOf = (bucket, key) => {
    const file = join(scratch, "got");
    aws("get-object", "--bucket", bucket, "--key", key, file);
    return readFileSync(file);
  };
  // Waits until the bucket holds exactly these keys (the copies run as queued transfers).
  const serverHolds = async (bucket, want) => {
    const sorted = [...want].sort();
    let seen = [];
    for (let i = 0; i < 300; i++) {
      seen = keysOf(bucket);
      if (JSON.stringify(seen) === JSON.stringify(sorted)) return;
      await sleep(100);
    }
    throw new Error(`${bucket} holds ${JSON.stringify(seen)}, not ${JSON.stringify(sorted)}`);
  };
  const sameBody = (bucket, key, bytes) => {
    const got = bodyOf(bucket, key);
    expect(got.equals(bytes), `${bucket}/${key}: ${got.length} bytes, not the ${bytes.length} put there`);
  };
  // The program is still there and answering, through its window.
  const stillAnswers = async () => {
    const info = await call("app_info", {});
    expect(info && info.name === "Ostrel", `app_info answered ${JSON.stringify(info)}`);
    const grid = await exec(h.session, `return !!document.querySelector('nav[aria-label="Sidebar"]');`);
    expect(grid, "the window lost its page");
  };

  const waitFor = async (script, what, args = [], tries = 150) => {
    for (let i = 0; i < tries; i++) {
      const v = await exec(h.session, script, args).catch(() => null);
      if (v) return v;
      await sleep(100);
    }
    const toasts = await exec(h.session, `return [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.textContent).join(" | ");`).catch(() => "");
    throw new Error(`timed out: ${what}${toasts ? `; toasts: ${toasts}` : ""}`);
  };
  const find = async (xpath) => Object.values(await wd("POST", `${s()}/element`, { using: "xpath", value: xpath }))[0];
  const findWhenThere = async (xpath, what) => {
    await waitFor(`return !!document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;`, what, [xpath]);
    return find(xpath);
  };
  const click = async (xpath, what = xpath) => wd("POST", `${s()}/element/${await findWhenThere(xpath, what)}/click`, {});
  const keys = async (text) => wd("POST", `${s()}/element/${Object.values(await wd("GET", `${s()}/element/active`))[0]}/value`, { text });
  const typeInto = async (xpath, text) => wd("POST", `${s()}/element/${await findWhenThere(xpath, xpath)}/value`, { text });
  const inDialog = (x) => `//*[@role="dialog" or @role="alertdialog"]${x}`;
  const dialogButton = (name) => inDialog(`//button[normalize-space(.)="${name}"]`);
  const dialogGone = () => waitFor(`return !document.querySelector('[role="dialog"], [role="alertdialog"]');`, "the dialog to close", [], 80);
  const GRID = '[role="grid"][aria-label^="Contents of "]';
  const rowXpath = (name) => `//*[@role="grid"]//*[@role="row" and @aria-selected][.//*[@role="gridcell"][1][normalize-space(.)="${name}"]]`;
  const showsRows = (names, what) =>
    waitFor(`const g = document.querySelector(arguments[0]);
      const r = g ? [...g.querySelectorAll('[role="row"][aria-selected]')].map((x) => x.querySelector('[role="gridcell"]').textContent) : [];
      return arguments[1].every((n) => r.includes(n)) && !arguments[2].some((n) => r.includes(n));`, what, [GRID, names.shown || [], names.gone || []]);
  // Keys typed into the folder listing (focused first: it may be replaced while it settles).
  const toGrid = async (text) => {
    await waitFor(`const g = document.querySelector(arguments[0]); if (!g) return null; g.focus(); return true;`, "the folder listing to focus", [GRID]);
    await wd("POST", `${s()}/element/${Object.values(await wd("POST", `${s()}/element`, { using: "css selector", value: GRID }))[0]}/value`, { text });
  };
  // Opens a bucket's root from the bucket list: the page every journey here starts from.
  const openBucket = async (bucket) => {
    if (await exec(h.session, `return !!document.querySelector('[role="dialog"], [role="alertdialog"]');`)) {
      await keys(ESCAPE);
      await dialogGone();
    }
    await exec(h.session, "document.activeElement && document.activeElement.blur(); return true;");
    await keys(`${CTRL}${SHIFT}b${RELEASE}`);
    await click(`//*[@role="toolbar"]//button[@aria-label="Refresh"]`, "Refresh");
    const row = `//*[@role="grid" and @aria-label="Buckets"]//*[@role="row"][.//span[normalize-space(.)="${bucket}"]]`;
    await wd("POST", `${s()}/element/${await findWhenThere(row, `the row of ${bucket}`)}/value`, { text: ENTER });
    await waitFor(`const g = document.querySelector(arguments[0]); return g && g.getAttribute("aria-label") === "Contents of " + arguments[1] + "/";`,
      `the root of ${bucket}`, [GRID, bucket]);
  };
  const contextMenu = async (name, item) => {
    const row = await findWhenThere(rowXpath(name), `the row of ${name}`);
    await exec(h.session, `const r = arguments[0];
      const b = r.getBoundingClientRect();
      const at = { bubbles: true, button: 2, clientX: b.left + 20, clientY: b.top + b.height / 2 };
      r.dispatchEvent(new PointerEvent("pointerdown", at));
      r.dispatchEvent(new MouseEvent("contextmenu", at)); return true;`, [{ "element-6066-11e4-a52e-4f52f8b4f2a8": row }]);
    await click(`//*[@role="menuitem" and normalize-space(.)="${item}"]`, `the menu item ${item}`);
  };
  const selectRow = async (name) => {
    await click(rowXpath(name), `the row of ${name}`);
    await waitFor(`const r = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
      return r && r.getAttribute("aria-selected") === "true";`, `${name} selected`, [rowXpath(name)]);
  };
  const setField = async (xpath, text) => {
    await typeInto(xpath, `${CTRL}a${RELEASE}`);
    await typeInto(xpath, text);
  };

  // What the server holds, as the journeys go.
  const bytes = {
    report: Buffer.from(`quarterly report ${randomBytes(8).toString("hex")}\n`),
    one: randomBytes(1500),
    two: randomBytes(70 * 1024),
    photo: randomBytes(333),
  };
  const put = (bucket, key, body) => {
    const f = join(scratch, "put");
    writeFileSync(f, body);
    aws("put-object", "--bucket", bucket, "--key", key, "--body", f);
  };

  const profile = await call("create_profile", {
    input: { name: "Copies S3", region: s3.region, endpoint: s3.endpoint, auth: { type: "static" }, pathStyle: true,
             options: { allowInsecureHttp: true } },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  try {
    aws("create-bucket", "--bucket", s3.here);
    aws("create-bucket", "--bucket", s3.there);
    put(s3.here, "report.txt", bytes.report);
    put(s3.here, "docs/one.txt", bytes.one);
    put(s3.here, "docs/sub/two.bin", bytes.two);
    put(s3.here, "photos/p.txt", bytes.photo);
    await exec(h.session, "location.reload(); return true;");
    await sleep(300);
    await click(`//nav[@aria-label="Sidebar"]//button[contains(., "Copies S3")]`, "the connection");

    await journey("an object renamed with F2 moves to its new key on the server", async () => {
      await openBucket(s3.here);
      await selectRow("report.txt");
      await keys(F2);
      await findWhenThere(inDialog(`//input[@id="rename-name"]`), "the rename dialog");
      await keys("summary");  // the name's stem is selected: the extension stays
      await click(dialogButton("Rename"));
      await dialogGone();
      await serverHolds(s3.here, ["summary.txt", "docs/one.txt", "docs/sub/two.bin", "photos/p.txt"]);
      sameBody(s3.here, "summary.txt", bytes.report);
      await showsRows({ shown: ["summary.txt"], gone: ["report.txt"] }, "the renamed row");
      await stillAnswers();
    });

    await journey("a folder renamed from its context menu moves every object onto the new prefix", async () => {
      await openBucket(s3.here);
      await contextMenu("docs", "Rename…");
      const name = inDialog(`//input[@id="rename-name"]`);
      await findWhenThere(name, "the rename dialog");
      await setField(name, "papers");
      await click(dialogButton("Rename"));
      await dialogGone();
      await serverHolds(s3.here, ["summary.txt", "papers/one.txt", "papers/sub/two.bin", "photos/p.txt"]);
      sameBody(s3.here, "papers/one.txt", bytes.one);
      sameBody(s3.here, "papers/sub/two.bin", bytes.two);
      await showsRows({ shown: ["papers"], gone: ["docs"] }, "the renamed folder's row");
      await stillAnswers();
    });

    await journey("an object copied with Copy to… into another bucket is in both buckets", async () => {
      await openBucket(s3.here);
      await contextMenu("summary.txt", "Copy to…");
      await click(inDialog(`//*[@role="listbox" and @aria-label="Destination bucket"]//*[@role="option" and normalize-space(.)="${s3.there}"]`), "the other bucket");
      await setField(inDialog(`//input[@aria-label="Destination prefix"]`), "inbox");
      await waitFor(`return document.querySelector('[role="dialog"]').textContent.includes("Destination: " + arguments[0] + "/inbox/");`, "the destination line", [s3.there]);
      await click(dialogButton("Copy"));
      await dialogGone();
      await serverHolds(s3.there, ["inbox/summary.txt"]);
      sameBody(s3.there, "inbox/summary.txt", bytes.report);
      expect(keysOf(s3.here).includes("summary.txt"), "the copy's source is gone");
      await stillAnswers();
    });

    await journey("an object moved with Move to… leaves for the chosen folder", async () => {
      await openBucket(s3.here);
      await contextMenu("summary.txt", "Move to…");
      await setField(inDialog(`//input[@aria-label="Destination prefix"]`), "photos");
      await waitFor(`return document.querySelector('[role="dialog"]').textContent.includes("Destination: " + arguments[0] + "/photos/");`, "the destination line", [s3.here]);
      await click(dialogButton("Move"));
      await dialogGone();
      await serverHolds(s3.here, ["papers/one.txt", "papers/sub/two.bin", "photos/p.txt", "photos/summary.txt"]);
      sameBody(s3.here, "photos/summary.txt", bytes.report);
      await showsRows({ shown: ["papers", "photos"], gone: ["summary.txt"] }, "the moved row gone");
      await stillAnswers();
    });

    await journey("a folder copied and pasted into another bucket is there in full and stays here", async () => {
      await openBucket(s3.here);
      await selectRow("papers");
      await toGrid(`${CTRL}c${RELEASE}`);
      await openBucket(s3.there);
      await toGrid(`${CTRL}v${RELEASE}`);
      await serverHolds(s3.there, ["inbox/summary.txt", "papers/one.txt", "papers/sub/two.bin"]);
      sameBody(s3.there, "papers/sub/two.bin", bytes.two);
      expect(keysOf(s3.here).filter((k) => k.startsWith("papers/")).length === 2, `the source folder changed: ${JSON.stringify(keysOf(s3.here))}`);
      await showsRows({ shown: ["inbox", "papers"] }, "the pasted folder listed");
      await stillAnswers();
    });

    await journey("a folder cut and pasted into another bucket moves there after the confirmation", async () => {
      await openBucket(s3.here);
      await selectRow("photos");
      await toGrid(`${CTRL}x${RELEASE}`);
      await openBucket(s3.there);
      await toGrid(`${CTRL}v${RELEASE}`);
      await waitFor(`const d = document.querySelector('[role="alertdialog"]'); return d && d.textContent.includes("Move to a different bucket?");`, "the move confirmation");
      await click(dialogButton("Move"));
      await dialogGone();
      await serverHolds(s3.there, ["inbox/summary.txt", "papers/one.txt", "papers/sub/two.bin", "photos/p.txt", "photos/summary.txt"]);
      await serverHolds(s3.here, ["papers/one.txt", "papers/sub/two.bin"]);
      sameBody(s3.there, "photos/p.txt", bytes.photo);
      sameBody(s3.there, "photos/summary.txt", bytes.report);
      await showsRows({ shown: ["inbox", "papers", "photos"] }, "the moved folder listed");
      await stillAnswers();
    });
  } finally {
    await call("delete_profile", { id: profile.id }).catch(() => {});
    rmSync(scratch, { recursive: true, force: true });
  }
}
