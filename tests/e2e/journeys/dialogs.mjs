// Journeys of the settings dialog and the bucket and object dialogs, driven through the real window.
import { spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pageDriver } from "../page.mjs";

const CTRL = "\uE009";
const SHIFT = "\uE008";
const RELEASE = "\uE000";
const TAB = "\uE004";
const ENTER = "\uE007";
const DELETE = "\uE017";
const ESCAPE = "\uE00C";

export default async function dialogs(h) {
  const { journey, expect, exec, wd, sleep, call } = h;
  const s = () => `/session/${h.session}`;

  const { waitFor, find, findWhenThere, click, keys, typeInto } = pageDriver(h);
  const inDialog = (x) => `//*[@role="dialog"]${x}`;
  const dialogButton = (name) => inDialog(`//button[normalize-space(.)="${name}"]`);
  const fieldValue = (label) =>
    exec(h.session, `const i = [...document.querySelectorAll('[role="dialog"] input')].find((x) => x.getAttribute("aria-label") === arguments[0] || (x.labels[0] && x.labels[0].textContent === arguments[0])); return i ? i.value : null;`, [label]);
  const buttonDisabled = (name) =>
    exec(h.session, `const b = [...document.querySelectorAll('[role="dialog"] button')].find((x) => x.textContent.trim() === arguments[0]); return b ? b.disabled : null;`, [name]);
  const dialogGone = (tries) => waitFor(`return !document.querySelector('[role="dialog"]');`, "the dialog to close", [], tries);
  const toastSaying = (text) => waitFor(`return [...document.querySelectorAll("[data-sonner-toast]")].some((t) => t.textContent.includes(arguments[0]));`, `the toast "${text}"`, [text]);
  // Submits the open dialog and waits for it to close, within the 8 seconds an error toast stays,
  // so that a refusal is named.
  const submitAndClose = async (label) => {
    await click(dialogButton(label));
    await dialogGone(50);
  };
  const closeLeftDialog = async () => {
    if (await exec(h.session, `return !!document.querySelector('[role="dialog"]');`)) {
      await keys(ESCAPE);
      await dialogGone();
    }
  };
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

  await journey("the Updates, Security and About pages run their commands in the window", async () => {
    await reload();
    await openSettings();
    await click(inDialog(`//nav//button[normalize-space(.)="Updates"]`));
    const { version, updaterConfigured } = await call("app_info", {});
    await waitFor(`return document.querySelector('[role="dialog"]').textContent.includes("Ostrel " + arguments[0]);`, "the current version", [version]);
    if (updaterConfigured) {
      await click(dialogButton("Check for updates"));
      const toast = await waitFor(`const t = [...document.querySelectorAll("[data-sonner-toast]")].map((x) => x.textContent).join(" | "); return t || null;`, "the check's answer");
      expect(/Could not check for updates/.test(toast) || /up to date/.test(toast), `toast ${toast}`);
      expect((await buttonDisabled("Check for updates")) === false, "the check button stays disabled");
    } else {
      // A build without the signing key says so, and offers no switch or check that cannot work.
      const page = await waitFor(`const d = document.querySelector('[role="dialog"]');
        return d.textContent.includes("Release notes") ? { text: d.textContent, switches: d.querySelectorAll('[role="switch"]').length,
          check: [...d.querySelectorAll("button")].some((b) => b.textContent.trim() === "Check for updates") } : null;`, "the Updates page");
      expect(page.text.includes("Updates are not available in this build") && page.switches === 0 && !page.check && !page.text.includes("release server"),
        `the Updates page of a build without the key: ${JSON.stringify(page)}`);
      const r = await h.execAsync(h.session, `try { await window.ostrelBridge.invoke("check_for_update", {}); return "answered"; } catch (e) { return e.message; }`);
      expect(r.ok === "The updater is not configured.", `check_for_update: ${JSON.stringify(r)}`);
      await click(inDialog(`//nav//button[normalize-space(.)="General"]`));
      const hint = await waitFor(`const g = document.querySelector('[role="dialog"] [role="group"][aria-label="Language"]'); return g ? g.textContent : null;`, "the Language row");
      expect(hint.includes("Only English is available for now.") && !hint.includes("docs/"), `the Language row: ${hint}`);
    }

    await click(inDialog(`//nav//button[normalize-space(.)="Security"]`));
    await click(dialogButton("Clear recent activity"));
    await toastSaying("Recent activity cleared");

    await click(inDialog(`//nav//button[normalize-space(.)="About"]`));
    const about = await waitFor(`const d = document.querySelector('[role="dialog"] dl'); return d ? d.textContent : null;`, "the About rows");
    expect(about.includes(`Version${version}`) && about.includes("Desktop shell") && about.includes("Platformlinux (x86_64)"), `about ${about}`);
    await keys(ESCAPE);
    await dialogGone();
  });

  await journey("a download folder chosen on the General page becomes the default", async () => {
    const original = await call("get_settings", {});
    const folder = mkdtempSync(join(tmpdir(), "ostrel-dl-"));
    try {
      writeFileSync(h.env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFolder: folder }));
      await openSettings();
      await click(dialogButton("Choose…"));
      await waitFor(`const e = document.querySelector('[data-testid="download-folder"]'); return e && e.textContent === arguments[0];`, "the chosen folder shown", [folder]);
      await toastSaying("Download folder updated");
      const saved = await call("get_settings", {});
      expect(saved.downloadDir === folder, `stored ${saved.downloadDir}`);
      await keys(ESCAPE);
      await dialogGone();
    } finally {
      writeFileSync(h.env.OSTREL_AUTOMATION_DIALOGS, "{}");
      await closeLeftDialog().catch(() => {});
      await call("update_settings", { settings: original });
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
      await submitAndClose("Delete");
      for (let i = 0; i < 100; i++) {
        const page = await call("list_objects", { profileId: profile.id, bucket: s3.bucket, prefix: "" });
        if (!page.folders.length) break;
        expect(i < 99, `the folder is still there: ${JSON.stringify(page.folders)}`);
        await sleep(100);
      }
      await waitFor(overRows(`r && !r.includes("reports")`), "the folder row gone");
    });

    await journey("a share link is created and copied to the clipboard", async () => {
      await closeLeftDialog();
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

    await journey("a bucket's properties show its region and no incomplete uploads", async () => {
      await closeLeftDialog();
      await exec(h.session, "document.activeElement && document.activeElement.blur(); return true;");
      await keys(`${CTRL}${SHIFT}b${RELEASE}`);
      const row = `//*[@role="grid" and @aria-label="Buckets"]//*[@role="row"][.//span[normalize-space(.)="${s3.bucket}"]]`;
      await findWhenThere(row, "the bucket list");
      await exec(h.session, `const r = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
        r.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 300, clientY: 200 })); return true;`, [row]);
      await click(`//*[@role="menuitem" and normalize-space(.)="Properties…"]`, "the Properties menu item");
      const shown = await waitFor(
        `const d = document.querySelector('[role="dialog"]'); return d && d.textContent.includes("None.") && d.textContent.includes("Region") ? d.textContent : null;`,
        "the properties",
      );
      expect(shown.includes(s3.bucket) && shown.includes("Versioning") && shown.includes("Default encryption") && shown.includes("Object Lock"), `dialog ${shown}`);
      await keys(ESCAPE);
      await dialogGone();
    });

    await journey("a bucket is opened by name at a prefix", async () => {
      await click(`//main//button[normalize-space(.)="Open by name…"]`, "Open by name");
      await typeInto(inDialog(`//input[@id="open-bucket-name"]`), s3.bucket);
      await typeInto(inDialog(`//input[@id="open-bucket-prefix"]`), "inbox");
      await click(dialogButton("Open"));
      await dialogGone();
      const label = await waitFor(`const g = document.querySelector('[role="grid"][aria-label^="Contents of "]'); return g && g.getAttribute("aria-label");`, "the folder");
      expect(label === `Contents of ${s3.bucket}/inbox/`, `label ${label}`);
    });

    await journey("files dropped on the window are uploaded after the confirmation", async () => {
      await closeLeftDialog();
      const original = await call("get_settings", {});
      const dir = mkdtempSync(join(tmpdir(), "ostrel-drop-"));
      const file = join(dir, "dropped.txt");
      writeFileSync(file, "dropped\n");
      try {
        await openSettings();
        await click(inDialog(`//nav//button[normalize-space(.)="Transfers"]`));
        await click(inDialog(`//button[@role="combobox" and @aria-label="When an uploaded object exists"]`));
        await click(`//*[@role="option" and normalize-space(.)="Replace"]`, "the Replace option");
        for (let i = 0; i < 50 && (await call("get_settings", {})).transfers.remoteConflict !== "overwrite"; i++) await sleep(100);
        await keys(ESCAPE);
        await dialogGone();
        writeFileSync(h.env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFiles: [file] }));
        await call("pick_upload_files", {});
        await exec(h.session, `window.ostrelBridge.__event({ event: "ostrel://drag", payload: { type: "drop", paths: [arguments[0]], x: 5, y: 5 } }); return true;`, [file]);
        await waitFor(`const t = document.querySelector('[role="dialog"] h2'); return t && t.textContent === "Upload \u201cdropped.txt\u201d?";`, "the upload confirmation");
        const where = await exec(h.session, `return document.querySelector('[role="dialog"]').textContent;`);
        expect(where.includes(`Destination: ${s3.bucket}/inbox/`), `dialog ${where}`);
        await click(dialogButton("Upload"));
        await dialogGone();
        let listed = [];
        for (let i = 0; i < 100 && !listed.includes("inbox/dropped.txt"); i++) {
          listed = (await call("list_objects", { profileId: profile.id, bucket: s3.bucket, prefix: "inbox/" })).objects.map((o) => o.key);
          await sleep(100);
        }
        const toasts = await exec(h.session, `return [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.textContent).join(" | ");`);
        expect(listed.includes("inbox/dropped.txt"), `objects ${JSON.stringify(listed)}; toasts: ${toasts}`);
      } finally {
        writeFileSync(h.env.OSTREL_AUTOMATION_DIALOGS, "{}");
        await call("update_settings", { settings: original });
      }
    });

    await journey("a file is renamed through its dialog", async () => {
      await closeLeftDialog();
      await waitFor(overRows(`r && r.includes("dropped.txt")`), "the uploaded file's row");
      await click(rowXpath("dropped.txt"), "the file row");
      await keys("\uE032");
      await findWhenThere(inDialog(`//input[@id="rename-name"]`), "the rename dialog");
      const selected = await exec(h.session, `const i = document.activeElement; return [i.selectionStart, i.selectionEnd];`);
      expect(JSON.stringify(selected) === "[0,7]", `selection ${JSON.stringify(selected)}`);
      await keys("kept");
      await submitAndClose("Rename");
      await waitFor(overRows(`r && r.includes("kept.txt") && !r.includes("dropped.txt")`), "the renamed row");
    });

    await journey("a file is copied into a typed folder", async () => {
      await closeLeftDialog();
      const name = await exec(h.session, overRows(`r && r.find((x) => x.endsWith(".txt"))`));
      expect(name, "no file in the folder to copy");
      await click(rowXpath(name), "the file row");
      await exec(h.session, `const r = document.querySelector('[role="row"][aria-selected="true"]');
        const at = { bubbles: true, button: 2, clientX: 400, clientY: 300 };
        r.dispatchEvent(new PointerEvent("pointerdown", at));
        r.dispatchEvent(new MouseEvent("contextmenu", at)); return true;`);
      await click(`//*[@role="menuitem" and normalize-space(.)="Copy to…"]`, "the Copy to menu item");
      const prefix = inDialog(`//input[@aria-label="Destination prefix"]`);
      await typeInto(prefix, `${CTRL}a${RELEASE}`);
      await typeInto(prefix, "copies");
      await waitFor(`return document.querySelector('[role="dialog"]').textContent.includes("Destination: " + arguments[0] + "/copies/");`, "the destination line", [s3.bucket]);
      await submitAndClose("Copy");
      let listed = [];
      for (let i = 0; i < 100 && !listed.includes(`copies/${name}`); i++) {
        listed = (await call("list_objects", { profileId: profile.id, bucket: s3.bucket, prefix: "copies/" })).objects.map((o) => o.key);
        await sleep(100);
      }
      expect(listed.includes(`copies/${name}`), `copies ${JSON.stringify(listed)}`);
    });

    await journey("an empty bucket is deleted only after its exact name is typed", async () => {
      await closeLeftDialog();
      const gone = `${s3.bucket}-gone`;
      await call("create_bucket", { profileId: profile.id, name: gone });
      await exec(h.session, "document.activeElement && document.activeElement.blur(); return true;");
      await keys(`${CTRL}${SHIFT}b${RELEASE}`);
      await click(`//*[@role="toolbar"]//button[@aria-label="Refresh"]`, "Refresh");
      const row = `//*[@role="grid" and @aria-label="Buckets"]//*[@role="row"][.//span[normalize-space(.)="${gone}"]]`;
      await findWhenThere(row, "the second bucket");
      await exec(h.session, `const r = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
        r.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 300, clientY: 200 })); return true;`, [row]);
      await click(`//*[@role="menuitem" and normalize-space(.)="Delete bucket…"]`, "the Delete bucket menu item");
      await typeInto(inDialog(`//input[@id="delete-bucket-confirm"]`), `${gone} `);
      expect((await buttonDisabled("Delete bucket")) === true, "Delete bucket is enabled with a trailing space");
      await keys("\uE003");
      expect((await buttonDisabled("Delete bucket")) === false, "Delete bucket stays disabled for the exact name");
      await click(dialogButton("Delete bucket"));
      await dialogGone();
      await toastSaying(`Deleted bucket ${gone}`);
      const names = (await call("list_buckets", { profileId: profile.id })).buckets.map((b) => b.name);
      expect(!names.includes(gone), `buckets ${JSON.stringify(names)}`);
    });
  } finally {
    await call("delete_profile", { id: profile.id }).catch(() => {});
  }
}
