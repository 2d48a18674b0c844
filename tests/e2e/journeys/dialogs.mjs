// Journeys of the settings dialog and the bucket and object dialogs, driven through the real window.
import { spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const CTRL = "\uE009";
const RELEASE = "\uE000";
const TAB = "\uE004";
const ENTER = "\uE007";
const DELETE = "\uE017";
const ESCAPE = "\uE00C";

export default async function dialogs(h) {
  const { journey, expect, exec, wd, sleep, call } = h;
  const s = () => `/session/${h.session}`;

  const waitFor = async (script, what, args = [], tries = 100) => {
    for (let i = 0; i < tries; i++) {
      const v = await exec(h.session, script, args).catch(() => null);
      if (v) return v;
      await sleep(100);
    }
    throw new Error(`timed out: ${what}`);
  };
  const find = async (xpath) => Object.values(await wd("POST", `${s()}/element`, { using: "xpath", value: xpath }))[0];
  const findWhenThere = async (xpath, what) => {
    await waitFor(`return !!document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;`, what, [xpath]);
    return find(xpath);
  };
  const click = async (xpath, what = xpath) => wd("POST", `${s()}/element/${await findWhenThere(xpath, what)}/click`, {});
  const keys = async (text) => wd("POST", `${s()}/element/${Object.values(await wd("GET", `${s()}/element/active`))[0]}/value`, { text });
  const typeInto = async (xpath, text) => wd("POST", `${s()}/element/${await findWhenThere(xpath, xpath)}/value`, { text });
  const inDialog = (x) => `//*[@role="dialog"]${x}`;
  const dialogButton = (name) => inDialog(`//button[normalize-space(.)="${name}"]`);
  const fieldValue = (label) =>
    exec(h.session, `const i = [...document.querySelectorAll('[role="dialog"] input')].find((x) => x.getAttribute("aria-label") === arguments[0] || (x.labels[0] && x.labels[0].textContent === arguments[0])); return i ? i.value : null;`, [label]);
  const buttonDisabled = (name) =>
    exec(h.session, `const b = [...document.querySelectorAll('[role="dialog"] button')].find((x) => x.textContent.trim() === arguments[0]); return b ? b.disabled : null;`, [name]);
  const dialogGone = (tries) => waitFor(`return !document.querySelector('[role="dialog"]');`, "the dialog to close", [], tries);
  const toastSaying = (text) => waitFor(`return [...document.querySelectorAll("[data-sonner-toast]")].some((t) => t.textContent.includes(arguments[0]));`, `the toast "${text}"`, [text]);
  const reload = async () => {
    await exec(h.session, "location.reload(); return true;");
    await sleep(300);
    await waitFor(`return document.readyState === "complete" && !!document.querySelector('nav[aria-label="Sidebar"]');`, "the page after a reload");
  };
  const openSettings = async () => {
    await exec(h.session, "document.activeElement && document.activeElement.blur(); return true;");
    await keys(`${CTRL},${RELEASE}`);
    await waitFor(`return !!document.querySelector('[role="dialog"] nav[aria-label="Settings sections"]');`, "the settings dialog");
  };
  const restart = async () => {
    await wd("DELETE", s());
    h.session = undefined;
    await sleep(1000);
    h.session = await h.newSession();
    await waitFor(`return !!document.querySelector('nav[aria-label="Sidebar"]');`, "the page after the restart");
  };

  await journey("theme and simultaneous transfers changed in the settings dialog are kept after a restart", async () => {
    const original = await call("get_settings", {});
    try {
      await call("update_settings", { settings: { ...original, theme: "light", transfers: { ...original.transfers, concurrency: 3 } } });
      await reload();
      await openSettings();
      await click(inDialog(`//button[@role="combobox" and @aria-label="Appearance"]`));
      await click(`//*[@role="option" and normalize-space(.)="Dark"]`, "the Dark option");
      await waitFor(`return document.documentElement.classList.contains("dark");`, "the dark theme applied");
      await click(inDialog(`//nav//button[normalize-space(.)="Transfers"]`));
      const concurrency = inDialog(`//input[@aria-label="Simultaneous transfers"]`);
      await typeInto(concurrency, `${CTRL}a${RELEASE}`);
      await typeInto(concurrency, "40");
      await keys(TAB);
      expect((await fieldValue("Simultaneous transfers")) === "16", `field shows ${await fieldValue("Simultaneous transfers")}`);
      let saved;
      for (let i = 0; i < 50 && !(saved && saved.transfers.concurrency === 16); i++) {
        saved = await call("get_settings", {});
        await sleep(100);
      }
      expect(saved.theme === "dark" && saved.transfers.concurrency === 16, `stored ${JSON.stringify({ theme: saved.theme, transfers: saved.transfers })}`);

      await restart();
      await waitFor(`return document.documentElement.classList.contains("dark");`, "the dark theme after the restart");
      await openSettings();
      const shown = await exec(h.session, `return document.querySelector('[role="dialog"] button[role="combobox"][aria-label="Appearance"]').textContent;`);
      expect(shown === "Dark", `appearance shows ${shown}`);
      await click(inDialog(`//nav//button[normalize-space(.)="Transfers"]`));
      await findWhenThere(concurrency, "the transfers page");
      expect((await fieldValue("Simultaneous transfers")) === "16", `after the restart the field shows ${await fieldValue("Simultaneous transfers")}`);
      await keys(ESCAPE);
      await dialogGone();
    } finally {
      await call("update_settings", { settings: original });
      await reload();
    }
  });

  if (!h.services) return;

  const s3 = {
    endpoint: process.env.S3_TEST_ENDPOINT,
    region: process.env.S3_TEST_REGION || "us-east-1",
    bucket: `dlg-${Date.now().toString(36)}`,
  };
  const profile = await call("create_profile", {
    input: { name: "Dialogs S3", region: s3.region, endpoint: s3.endpoint, auth: { type: "static" }, pathStyle: true, options: { allowInsecureHttp: true } },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  // A script that answers `cond` over the names of the folder's rows (`r`, null without a listing).
  const overRows = (cond) => `const g = document.querySelector('[role="grid"][aria-label^="Contents of "]');
    const r = g ? [...g.querySelectorAll('[role="row"][aria-selected]')].map((x) => x.querySelector('[role="gridcell"]').textContent) : null;
    return ${cond};`;
  const rowXpath = (name) => `//*[@role="grid"]//*[@role="row" and @aria-selected][.//*[@role="gridcell"][1][normalize-space(.)="${name}"]]`;

  try {
    await journey("a bucket and a folder are created through their dialogs", async () => {
      await reload();
      await click(`//nav[@aria-label="Sidebar"]//button[contains(., "Dialogs S3")]`, "the connection");
      await click(`//main//button[normalize-space(.)="Create bucket"]`, "the Create bucket button");
      await typeInto(inDialog(`//input[@id="create-bucket-name"]`), s3.bucket.toUpperCase());
      expect((await fieldValue("Bucket name")) === s3.bucket, `the name is held as ${await fieldValue("Bucket name")}`);
      await click(dialogButton("Create"));
      await dialogGone();
      await toastSaying(`Created bucket ${s3.bucket}`);
      const names = (await call("list_buckets", { profileId: profile.id })).buckets.map((b) => b.name);
      expect(names.includes(s3.bucket), `buckets ${JSON.stringify(names)}`);

      const row = `//*[@role="grid" and @aria-label="Buckets"]//*[@role="row"][.//span[normalize-space(.)="${s3.bucket}"]]`;
      await wd("POST", `${s()}/element/${await findWhenThere(row, "the new bucket's row")}/value`, { text: ENTER });
      await waitFor(`return document.querySelector('[role="grid"][aria-label^="Contents of "]');`, "the empty bucket");
      await click(`//*[@role="toolbar"]//button[@aria-label="New folder"]`, "the New folder button");
      await findWhenThere(inDialog(`//input[@id="new-folder-name"]`), "the name field");
      expect((await fieldValue("Name")) === "New folder", `initial name ${await fieldValue("Name")}`);
      await keys("reports");
      await click(dialogButton("Create"));
      await dialogGone();
      await waitFor(overRows(`r && r.includes("reports")`), "the new folder's row");
      const page = await call("list_objects", { profileId: profile.id, bucket: s3.bucket, prefix: "" });
      expect(JSON.stringify(page.folders) === '["reports/"]', `folders ${JSON.stringify(page.folders)}`);
    });

    await journey("the Delete key opens the delete dialog and a folder needs \"delete\" typed", async () => {
      await click(rowXpath("reports"), "the folder row");
      await waitFor(`return [...document.querySelectorAll('[role="row"][aria-selected="true"]')].length === 1;`, "the folder selected");
      await keys(DELETE);
      await waitFor(`const t = document.querySelector('[role="dialog"] h2'); return t && t.textContent === "Delete \u201creports\u201d?";`, "the delete dialog");
      const counted = await waitFor(`const t = document.querySelector('[role="dialog"] dl').textContent; return t.includes("counting") ? null : t;`, "the folder count");
      expect(counted.includes("1 folder, expanded recursively: 1 object (0 B)"), `summary ${counted}`);
      expect((await buttonDisabled("Delete")) === true, "Delete is enabled before typing");
      await typeInto(inDialog(`//input[@id="delete-confirm"]`), "Delet");
      expect((await buttonDisabled("Delete")) === true, "Delete is enabled with a partial word");
      await keys("E");
      expect((await buttonDisabled("Delete")) === false, "Delete stays disabled after typing delete");
    });

    await journey("confirming the delete removes the folder", async () => {
      await click(dialogButton("Delete"));
      // Within the 8 seconds an error toast stays, so a refusal is named.
      await dialogGone(50).catch(async (e) => {
        const toasts = await exec(h.session, `return [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.textContent).join(" | ");`);
        throw new Error(`${e.message}; toasts: ${toasts}`);
      });
      for (let i = 0; i < 100; i++) {
        const page = await call("list_objects", { profileId: profile.id, bucket: s3.bucket, prefix: "" });
        if (!page.folders.length) break;
        expect(i < 99, `the folder is still there: ${JSON.stringify(page.folders)}`);
        await sleep(100);
      }
      await waitFor(overRows(`r && !r.includes("reports")`), "the folder row gone");
    });

    await journey("a share link is created and copied to the clipboard", async () => {
      if (await exec(h.session, `return !!document.querySelector('[role="dialog"]');`)) {
        await keys(ESCAPE);
        await dialogGone();
      }
      const dir = mkdtempSync(join(tmpdir(), "ostrel-share-"));
      const file = join(dir, "note.txt");
      writeFileSync(file, "shared text\n");
      const put = spawnSync(
        "aws",
        ["s3api", "put-object", "--endpoint-url", s3.endpoint, "--region", s3.region, "--bucket", s3.bucket, "--key", "note.txt", "--body", file],
        {
          encoding: "utf8",
          env: { ...process.env, AWS_ACCESS_KEY_ID: process.env.S3_TEST_ACCESS_KEY, AWS_SECRET_ACCESS_KEY: process.env.S3_TEST_SECRET_KEY, AWS_CONFIG_FILE: "/dev/null", AWS_SHARED_CREDENTIALS_FILE: "/dev/null" },
        },
      );
      expect(put.status === 0, `aws s3api put-object failed (the reference client is needed): ${put.error || put.stderr}`);
      await click(`//*[@role="toolbar"]//button[@aria-label="Refresh"]`, "Refresh");
      await click(rowXpath("note.txt"), "the file row");
      await click(`//*[@role="toolbar"]//button[@aria-label="Share link"]`, "the Share link button");
      await waitFor(`const t = document.querySelector('[role="dialog"] h2'); return t && t.textContent === "Share \u201cnote.txt\u201d";`, "the share dialog");
      await click(dialogButton("Create link"));
      const url = await waitFor(`const t = document.querySelector('[role="dialog"] textarea'); return t ? t.value : null;`, "the link");
      expect(url.startsWith(`${s3.endpoint}/${s3.bucket}/note.txt?`) && url.includes("X-Amz-Signature="), `url ${url}`);
      await click(dialogButton("Copy link"));
      await toastSaying("Link copied");
      await click(dialogButton("Close"));
      await dialogGone();
      // The system clipboard holds the link: paste it into the filter field.
      await keys(`${CTRL}f${RELEASE}`);
      await waitFor(`const a = document.activeElement; return a && a.tagName === "INPUT";`, "the filter focused");
      await keys(`${CTRL}v${RELEASE}`);
      const pasted = await waitFor(`const a = document.activeElement; return a && a.value ? a.value : null;`, "the pasted text");
      expect(pasted === url, `pasted ${pasted}`);
      await keys(ESCAPE);
      const body = await fetch(url).then((r) => r.text());
      expect(body === "shared text\n", `the link served ${JSON.stringify(body)}`);
    });
  } finally {
    await call("delete_profile", { id: profile.id }).catch(() => {});
  }
}
