// Copy, move and rename of objects and folders through the real window (F2, the context menu,
// Copy to… and Move to…, copy or cut and paste into another bucket), each checked on the S3 test
// server with the reference client (aws-cli) and followed by a command the program must still
// answer.
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { pageDriver } from "../page.mjs";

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

  // The reference client, on its own: no profile files, the test server's keys. Each call
  // starts a Python process (seconds on a busy machine), so the journeys ask it little.
  const awsEnv = { ...process.env, AWS_ACCESS_KEY_ID: process.env.S3_TEST_ACCESS_KEY, AWS_SECRET_ACCESS_KEY: process.env.S3_TEST_SECRET_KEY,
                   AWS_CONFIG_FILE: "/dev/null", AWS_SHARED_CREDENTIALS_FILE: "/dev/null" };
  const aws = (...args) => {
    const quiet = args[0] === "s3" ? ["--only-show-errors"] : [];
    const r = spawnSync("aws", [...args, "--endpoint-url", s3.endpoint, "--region", s3.region, "--output", "json", ...quiet],
      { encoding: "utf8", env: awsEnv });
    if (r.status !== 0) throw new Error(`aws ${args.slice(0, 2).join(" ")} failed (the reference client is needed): ${r.error || r.stderr}`);
    return r.stdout.trim() ? JSON.parse(r.stdout) : null;
  };
  const keysOf = (bucket) => {
    const out = aws("s3api", "list-objects-v2", "--bucket", bucket);
    return ((out && out.Contents) || []).map((o) => o.Key).sort();
  };
  // Waits until, for each prefix of `want`, the bucket's keys under it are exactly the ones
  // named ([]: none is left). The copies run as queued transfers: the server is asked once the
  // program has nothing pending.
  const serverHolds = async (bucket, want) => {
    let seen = [];
    const matches = () => Object.entries(want).every(([p, keys]) =>
      JSON.stringify(seen.filter((k) => k.startsWith(p))) === JSON.stringify([...keys].sort()));
    const deadline = Date.now() + 120000;
    while (Date.now() < deadline) {
      const sum = await call("transfer_summary", {});
      if (sum.queued + sum.running + sum.planning > 0) {
        await sleep(200);
        continue;
      }
      seen = keysOf(bucket);
      if (matches()) return;
      await sleep(500);
    }
    throw new Error(`${bucket} holds ${JSON.stringify(seen)}, not ${JSON.stringify(want)}`);
  };
  // The bodies of these keys as the server serves them, byte for byte.
  const sameBodies = (bucket, expected) => {
    const dir = mkdtempSync(join(scratch, "got-"));
    const include = Object.keys(expected).flatMap((k) => ["--include", k]);
    aws("s3", "cp", `s3://${bucket}/`, dir, "--recursive", "--exclude", "*", ...include);
    for (const [key, bytes] of Object.entries(expected)) {
      const file = join(dir, key);
      expect(existsSync(file), `${bucket}/${key} could not be read back`);
      const got = readFileSync(file);
      expect(got.equals(bytes), `${bucket}/${key}: ${got.length} bytes, not the ${bytes.length} put there`);
    }
  };
  // The program is still there and answering, through its window.
  const stillAnswers = async () => {
    const info = await call("app_info", {});
    expect(info && info.name === "Ostrel", `app_info answered ${JSON.stringify(info)}`);
    const grid = await exec(h.session, `return !!document.querySelector('nav[aria-label="Sidebar"]');`);
    expect(grid, "the window lost its page");
  };

  const { waitFor, find, findWhenThere, click, keys, typeInto } = pageDriver(h, { tries: 150 });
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
  // Opens a bucket's root from the connection's bucket list: the page every journey here starts
  // from (also after a failed journey, when the harness has loaded the page afresh).
  const openBucket = async (bucket) => {
    if (await exec(h.session, `return !!document.querySelector('[role="dialog"], [role="alertdialog"]');`)) {
      await keys(ESCAPE);
      await dialogGone();
    }
    await click(`//nav[@aria-label="Sidebar"]//button[contains(., "Copies S3")]`, "the connection");
    await exec(h.session, "document.activeElement && document.activeElement.blur(); return true;");
    await keys(`${CTRL}${SHIFT}b${RELEASE}`);
    await click(`//*[@role="toolbar"]//button[@aria-label="Refresh"]`, "Refresh");
    const row = `//*[@role="grid" and @aria-label="Buckets"]//*[@role="row"][.//span[normalize-space(.)="${bucket}"]]`;
    await wd("POST", `${s()}/element/${await findWhenThere(row, `the row of ${bucket}`)}/value`, { text: ENTER });
    await waitFor(`const g = document.querySelector(arguments[0]); return g && g.getAttribute("aria-label") === "Contents of " + arguments[1] + "/";`,
      `the root of ${bucket}`, [GRID, bucket]);
  };
  const contextMenu = async (name, item) => {
    await findWhenThere(rowXpath(name), `the row of ${name}`);
    await exec(h.session, `const r = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
      const b = r.getBoundingClientRect();
      const at = { bubbles: true, button: 2, clientX: b.left + 20, clientY: b.top + b.height / 2 };
      r.dispatchEvent(new PointerEvent("pointerdown", at));
      r.dispatchEvent(new MouseEvent("contextmenu", at)); return true;`, [rowXpath(name)]);
    await click(`//*[@role="menuitem" and starts-with(normalize-space(.), "${item}")]`, `the menu item ${item}`);  // its shortcut follows the label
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

  const text = (what) => Buffer.from(`${what} ${randomBytes(8).toString("hex")}\n`);
  // Each journey works on objects of its own, so that one failure leaves the next journeys'
  // alone; all are put with one upload of the reference client.
  const seeds = {
    report: text("report"),
    one: randomBytes(1500),
    two: randomBytes(70 * 1024),
    memo: text("memo"),
    move: text("move"),
    photo: randomBytes(333),
    a: randomBytes(2048),
    c: randomBytes(90 * 1024),
    x: text("crate"),
    z: randomBytes(40 * 1024),
  };
  const seeded = {
    "report.txt": seeds.report, "docs/one.txt": seeds.one, "docs/sub/two.bin": seeds.two, "memo.txt": seeds.memo,
    "move-me.txt": seeds.move, "photos/p.txt": seeds.photo, "album/a.bin": seeds.a, "album/b/c.bin": seeds.c,
    "crate/x.txt": seeds.x, "crate/y/z.bin": seeds.z,
  };
  const tree = join(scratch, "seed");
  for (const [key, body] of Object.entries(seeded)) {
    mkdirSync(dirname(join(tree, key)), { recursive: true });
    writeFileSync(join(tree, key), body);
  }

  const profile = await call("create_profile", {
    input: { name: "Copies S3", region: s3.region, endpoint: s3.endpoint, auth: { type: "static" }, pathStyle: true,
             options: { allowInsecureHttp: true } },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  try {
    aws("s3api", "create-bucket", "--bucket", s3.here);
    aws("s3api", "create-bucket", "--bucket", s3.there);
    aws("s3", "cp", tree, `s3://${s3.here}/`, "--recursive");
    await exec(h.session, "location.reload(); return true;");
    await sleep(300);

    await journey("an object renamed with F2 moves to its new key on the server", async () => {
      await openBucket(s3.here);
      await selectRow("report.txt");
      await keys(F2);
      await findWhenThere(inDialog(`//input[@id="rename-name"]`), "the rename dialog");
      await keys("summary");  // the name's stem is selected: the extension stays
      await click(dialogButton("Rename"));
      await dialogGone();
      await serverHolds(s3.here, { "report.txt": [], "summary.txt": ["summary.txt"] });
      sameBodies(s3.here, { "summary.txt": seeds.report });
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
      await serverHolds(s3.here, { "docs/": [], "papers/": ["papers/one.txt", "papers/sub/two.bin"] });
      sameBodies(s3.here, { "papers/one.txt": seeds.one, "papers/sub/two.bin": seeds.two });
      await showsRows({ shown: ["papers"], gone: ["docs"] }, "the renamed folder's row");
      await stillAnswers();
    });

    await journey("an object copied with Copy to… into another bucket is in both buckets", async () => {
      await openBucket(s3.here);
      await contextMenu("memo.txt", "Copy to…");
      await click(inDialog(`//*[@role="listbox" and @aria-label="Destination bucket"]//*[@role="option" and normalize-space(.)="${s3.there}"]`), "the other bucket");
      await setField(inDialog(`//input[@aria-label="Destination prefix"]`), "inbox");
      await waitFor(`return document.querySelector('[role="dialog"]').textContent.includes("Destination: " + arguments[0] + "/inbox/");`, "the destination line", [s3.there]);
      await click(dialogButton("Copy"));
      await dialogGone();
      await serverHolds(s3.there, { "inbox/": ["inbox/memo.txt"] });
      await serverHolds(s3.here, { "memo.txt": ["memo.txt"] });
      sameBodies(s3.there, { "inbox/memo.txt": seeds.memo });
      await stillAnswers();
    });

    await journey("an object moved with Move to… leaves for the chosen folder", async () => {
      await openBucket(s3.here);
      await contextMenu("move-me.txt", "Move to…");
      await setField(inDialog(`//input[@aria-label="Destination prefix"]`), "photos");
      await waitFor(`return document.querySelector('[role="dialog"]').textContent.includes("Destination: " + arguments[0] + "/photos/");`, "the destination line", [s3.here]);
      await click(dialogButton("Move"));
      await dialogGone();
      await serverHolds(s3.here, { "move-me.txt": [], "photos/": ["photos/move-me.txt", "photos/p.txt"] });
      sameBodies(s3.here, { "photos/move-me.txt": seeds.move });
      await showsRows({ shown: ["photos"], gone: ["move-me.txt"] }, "the moved row gone");
      await stillAnswers();
    });

    await journey("a folder copied and pasted into another bucket is there in full and stays here", async () => {
      await openBucket(s3.here);
      await selectRow("album");
      await toGrid(`${CTRL}c${RELEASE}`);
      await openBucket(s3.there);
      await toGrid(`${CTRL}v${RELEASE}`);
      await serverHolds(s3.there, { "album/": ["album/a.bin", "album/b/c.bin"] });
      await serverHolds(s3.here, { "album/": ["album/a.bin", "album/b/c.bin"] });
      sameBodies(s3.there, { "album/a.bin": seeds.a, "album/b/c.bin": seeds.c });
      await showsRows({ shown: ["album"] }, "the pasted folder listed");
      await stillAnswers();
    });

    await journey("a folder cut and pasted into another bucket moves there after the confirmation", async () => {
      await openBucket(s3.here);
      await selectRow("crate");
      await toGrid(`${CTRL}x${RELEASE}`);
      await openBucket(s3.there);
      await toGrid(`${CTRL}v${RELEASE}`);
      await waitFor(`const d = document.querySelector('[role="alertdialog"]'); return d && d.textContent.includes("Move to a different bucket?");`, "the move confirmation");
      await click(dialogButton("Move"));
      await dialogGone();
      await serverHolds(s3.there, { "crate/": ["crate/x.txt", "crate/y/z.bin"] });
      await serverHolds(s3.here, { "crate/": [] });
      sameBodies(s3.there, { "crate/x.txt": seeds.x, "crate/y/z.bin": seeds.z });
      await showsRows({ shown: ["crate"] }, "the moved folder listed");
      await stillAnswers();
    });
  } finally {
    await call("delete_profile", { id: profile.id }).catch(() => {});
    rmSync(scratch, { recursive: true, force: true });
  }
}
