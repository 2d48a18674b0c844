// The listing's selection under a real mouse and keyboard (xdotool): F2 renames the row the
// keyboard is on after Ctrl and Shift presses, Rename… from a row's context menu selects the name
// without its extension so that typing keeps it, and the metadata editor belongs to its file.
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pageDriver, transfersSettled } from "../../page.mjs";

export default async function realInputSelection(h) {
  const { journey, expect, exec, sleep, x, env } = h;
  if (!h.services) return;
  const session = () => h.session;
  const { waitFor } = pageDriver(h);

  const name = "Selection by hand";
  const bucket = `sel-${Date.now().toString(36)}`;
  const dialogs = env.OSTREL_AUTOMATION_DIALOGS;
  const src = join(h.work, "real-input-selection");
  mkdirSync(src, { recursive: true });
  const files = ["a.txt", "b.txt", "c.txt", "RAW_0002.cr2"];
  for (const f of files) writeFileSync(join(src, f), `${f}\n`);

  const p = await h.call("create_profile", {
    input: { name, region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT,
             auth: { type: "static" }, pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: bucket },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  await h.call("create_bucket", { profileId: p.id, name: bucket });
  writeFileSync(dialogs, JSON.stringify({ pickFiles: files.map((f) => join(src, f)) }));
  let paths;
  try {
    paths = await h.call("pick_upload_files", {});
  } finally {
    rmSync(dialogs, { force: true });
  }
  await h.call("enqueue_uploads", { profileId: p.id, bucket, prefix: "", paths, conflict: "overwrite" });
  await transfersSettled(h);

  const GRID = `[role="grid"][aria-label="Contents of ${bucket}/"]`;
  const rowOf = (text) => [`return [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].find((r) => r.querySelector('[role="gridcell"]').textContent === arguments[0]);`, [text], `the row ${text}`];
  const rows = () => exec(session(), `return [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].map((r) => r.querySelector('[role="gridcell"]').textContent);`);
  const dialog = () => exec(session(), `const d = document.querySelector('[role="dialog"]');
    const i = d && d.querySelector("input");
    return d ? { title: d.querySelector("h2").textContent, value: i && i.value, focused: document.activeElement === i,
                 selected: i && i.value.slice(i.selectionStart, i.selectionEnd) } : null;`);
  const noDialog = async () => {
    for (let i = 0; i < 3 && (await dialog()); i++) {
      x.key("Escape");
      await sleep(300);
    }
    expect(!(await dialog()), "a dialog stayed open");
  };
  // A press with a modifier held, at the middle of the element the script answers.
  const clickWith = async (mod, [script, args, what]) => {
    const r = await x.rect(script, args, what);
    const [sx, sy] = x.screen(r.x + r.width / 2, r.y + r.height / 2);
    x.run("mousemove", sx, sy, "sleep", 0.08, "keydown", mod, "click", 1, "keyup", mod);
    // Apart from the next press by more than a double-click's interval.
    await sleep(700);
  };
  const click = async (target) => {
    await x.click(...target);
    await sleep(550);
  };
  const selected = () => exec(session(), `return [...document.querySelectorAll('${GRID} [role="row"][aria-selected="true"]')].map((r) => r.querySelector('[role="gridcell"]').textContent);`);

  const realJourney = async (title, fn) => {
    await journey(title, async () => {
      x.key("Escape");
      await sleep(200);
      await x.calibrate();
      await fn();
    });
  };

  await exec(session(), "location.reload(); return true;");
  await waitFor(`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes(arguments[0]));`, "the connection", [name]);
  await x.calibrate();
  await x.click(`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes(arguments[0]));`, [name], "the connection");
  await waitFor(`return [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].length === 4;`, "the bucket's four files");

  await realJourney("real input: F2 renames the row the keyboard is on after a Ctrl toggle and after a Shift range", async () => {
    // a.txt, then b.txt toggled on and off with Ctrl: the keyboard is on b.txt, only a.txt is selected.
    await click(rowOf("a.txt"));
    await clickWith("ctrl", rowOf("b.txt"));
    await clickWith("ctrl", rowOf("b.txt"));
    const toggled = await x.until(selected, (s) => JSON.stringify(s) === '["a.txt"]');
    expect(JSON.stringify(toggled) === '["a.txt"]', `selected after the toggles ${JSON.stringify(toggled)}`);
    x.key("F2");
    let d = await waitFor(`return !!document.querySelector('[role="dialog"]');`, "the rename dialog").then(dialog);
    expect(d.title === "Rename file" && d.value === "b.txt", `F2 after the toggles opened ${JSON.stringify(d)}`);
    await noDialog();

    // A Shift range from a.txt to c.txt ends on c.txt.
    await click(rowOf("a.txt"));
    await clickWith("shift", rowOf("c.txt"));
    const range = await x.until(selected, (s) => JSON.stringify(s) === '["a.txt","b.txt","c.txt"]');
    expect(JSON.stringify(range) === '["a.txt","b.txt","c.txt"]', `selected by the range ${JSON.stringify(range)}`);
    x.key("F2");
    d = await waitFor(`return !!document.querySelector('[role="dialog"]');`, "the rename dialog").then(dialog);
    expect(d.value === "c.txt", `F2 after the range opened ${JSON.stringify(d)}`);
    await noDialog();
  });

  await realJourney("real input: Rename… from a row's context menu or the toolbar's menu selects the name without its extension; typing keeps it", async () => {
    await click(rowOf("RAW_0002.cr2"));
    await x.click(...rowOf("RAW_0002.cr2"), { button: 3 });
    await waitFor(`return !!document.querySelector('[role="menu"]');`, "the context menu");
    await x.click(`return [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find((b) => b.textContent.trim().startsWith("Rename"));`, [], "the menu item Rename…");
    await waitFor(`const d = document.querySelector('[role="dialog"]'); return d && d.querySelector("input") === document.activeElement;`, "the rename field focused");
    // The menu hands the focus on after it has gone: the field keeps it and its selection.
    await waitFor(`return !document.querySelector('[role="menu"]');`, "the menu closed");
    await sleep(300);
    const d = await dialog();
    expect(d.focused && d.selected === "RAW_0002", `the field after Rename… ${JSON.stringify(d)}`);
    x.type("RAW_0002 renamed");
    // The keys reach the page after xdotool has sent them: wait for the field to show them.
    const typed = await waitFor(`const i = document.querySelector('[role="dialog"] input');
      return i && i.value === "RAW_0002 renamed.cr2";`, "the typed name", [], 100).then(dialog, dialog);
    expect(typed.value === "RAW_0002 renamed.cr2", `the field after typing ${JSON.stringify(typed)}`);
    x.key("Return");
    await waitFor(`return !document.querySelector('[role="dialog"]');`, "the dialog closed");
    await waitFor(`const n = [...document.querySelectorAll('${GRID} [role="row"][aria-selected]')].map((r) => r.querySelector('[role="gridcell"]').textContent);
      return n.includes("RAW_0002 renamed.cr2") && !n.includes("RAW_0002.cr2");`, "the renamed file in the listing", [], 200);
    const keys = (await h.call("list_objects", { profileId: p.id, bucket, prefix: "" })).objects.map((o) => o.key);
    expect(keys.includes("RAW_0002 renamed.cr2") && !keys.includes("RAW_0002.cr2"), `keys on the server ${JSON.stringify(keys)}`);

    // The toolbar's More actions menu does the same.
    await click(rowOf("b.txt"));
    await x.click(`return document.querySelector('[role="toolbar"][aria-label="Toolbar"] button[aria-label="More actions"]');`, [], "More actions");
    await waitFor(`return !!document.querySelector('[role="menu"]');`, "the More actions menu");
    await x.click(`return [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find((b) => b.textContent.trim().startsWith("Rename"));`, [], "the menu item Rename…");
    await waitFor(`return !document.querySelector('[role="menu"]') && document.querySelector('[role="dialog"] input') === document.activeElement;`, "the rename field focused");
    await sleep(300);
    const fromToolbar = await dialog();
    expect(fromToolbar.value === "b.txt" && fromToolbar.selected === "b", `the field after the toolbar's Rename… ${JSON.stringify(fromToolbar)}`);
    await noDialog();
  });

  await realJourney("real input: the metadata editor closes when another file is selected and stays closed when its file comes back", async () => {
    const panelOpen = () => exec(session(), `return !!document.querySelector('aside[aria-label="Properties"]');`);
    if (!(await panelOpen())) await x.click(`return document.querySelector('[role="toolbar"][aria-label="Toolbar"] button[aria-label="Properties"]');`, [], "the Properties button");
    await waitFor(`return !!document.querySelector('aside[aria-label="Properties"]');`, "the properties panel");
    const editButton = `return [...document.querySelectorAll('aside[aria-label="Properties"] button')].find((b) => b.textContent.trim() === "Edit metadata");`;
    const editorOpen = () => exec(session(), `return !!document.querySelector('aside[aria-label="Properties"] form');`);
    await click(rowOf("a.txt"));
    // The press waits for a.txt's own panel, loaded, with its button at rest: the panel of the
    // file selected before, or a preview still loading above the button, would take a press
    // measured too early (on a loaded machine the press lands a second or more after the measure).
    await waitFor(`const a = document.querySelector('aside[aria-label="Properties"]');
      return a.textContent.includes("a.txt") && !a.querySelector('[aria-label="Loading details"]') && !a.textContent.includes("Loading preview");`,
      "a.txt's details and preview");
    const at = await x.steadyRect(editButton, [], "Edit metadata");
    await x.clickAt(at.x + at.width / 2, at.y + at.height / 2);
    await waitFor(`return !!document.querySelector('aside[aria-label="Properties"] form');`, "the metadata editor");
    await click(rowOf("b.txt"));
    await waitFor(`return document.querySelector('aside[aria-label="Properties"]').textContent.includes("b.txt") && !document.querySelector('aside[aria-label="Properties"] form');`, "b.txt's properties without the editor");
    await click(rowOf("a.txt"));
    await waitFor(`const a = document.querySelector('aside[aria-label="Properties"]');
      return a.textContent.includes("a.txt") && (a.querySelector("form") || [...a.querySelectorAll("button")].some((b) => b.textContent.trim() === "Edit metadata"));`,
      "a.txt's properties");
    expect(!(await editorOpen()), "the metadata editor came back with a.txt");
    await x.click(`return document.querySelector('aside[aria-label="Properties"] button[aria-label="Close properties"]');`, [], "Close properties");
  });

  await h.call("delete_profile", { id: p.id }).catch(() => {});
}
