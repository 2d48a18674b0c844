// Dialogs under a real keyboard and mouse (xdotool): a closed dialog gives the keyboard back to
// what opened it (the listing, a toolbar button), the listing's body shows a focus ring when the
// keyboard reaches it, window shortcuts wait while a dialog is open instead of replacing it, the
// connections menu leads to Settings, and the expiry of temporary keys is typed with the keyboard.
import { join } from "node:path";
import { pageDriver, uploadPicked } from "../../page.mjs";

export default async function realInputDialogs(h) {
  const { journey, expect, exec, sleep, x, call } = h;
  if (!h.services) return;
  const session = () => h.session;
  const { waitFor } = pageDriver(h, { tries: 200 });

  const name = "Dialogs by hand";
  const bucket = `dlg-${Date.now().toString(36)}`;
  const p = await call("create_profile", {
    input: { name, region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT,
             auth: { type: "static" }, pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: bucket },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  await call("create_bucket", { profileId: p.id, name: bucket });
  await uploadPicked(h, { profileId: p.id, bucket, src: join(h.work, `real-input-${bucket}`), names: ["a.txt", "b.txt", "c.txt"] });

  const GRID = `[role="grid"][aria-label="Contents of ${bucket}/"]`;
  const DIALOG = '[role="dialog"], [role="alertdialog"]';
  const rowOf = (key) => [`return document.querySelector('${GRID} [role="row"][data-key="' + arguments[0] + '"]');`, [key], `the row ${key}`];
  const sidebarButton = [`return [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => [...b.querySelectorAll("span")].some((s) => !s.children.length && s.textContent === arguments[0]));`, [name], "the connection"];
  const toolButton = (label) => [`return document.querySelector('[role="toolbar"][aria-label="Toolbar"] button[aria-label="' + arguments[0] + '"]');`, [label], `the toolbar button ${label}`];
  const dialogButton = (text) => [`return [...document.querySelectorAll('[role="dialog"] button, [role="alertdialog"] button')].find((b) => b.textContent.trim() === arguments[0]);`, [text], `the dialog button ${text}`];
  const menuItem = (text) => [`return [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find((m) => m.textContent.trim().startsWith(arguments[0]));`, [text], `the menu item ${text}`];
  const field = (label) => [`return [...document.querySelectorAll('[role="dialog"] label')].find((l) => l.textContent.trim() === arguments[0])?.control || null;`, [label], `the field ${label}`];
  const dialogTitle = () => exec(session(), `const d = document.querySelector('${DIALOG}'); return d ? d.querySelector("h2").textContent : null;`);
  const focus = () => exec(session(), `const a = document.activeElement;
    return { grid: a === document.querySelector('${GRID}'), label: a.getAttribute("aria-label"), tag: a.tagName, inDialog: !!a.closest('${DIALOG}') };`);
  const listingHasKeys = () => waitFor(`return document.activeElement === document.querySelector('${GRID}');`, "the listing holding the keyboard");
  const closeAll = async () => {
    for (let i = 0; i < 4; i++) {
      if (!(await exec(session(), `return !!document.querySelector('[role="menu"], ${DIALOG}');`))) return;
      const discard = await exec(session(), `return [...document.querySelectorAll('[role="alertdialog"] button')].some((b) => /Discard/.test(b.textContent));`);
      if (discard) await x.click(`return [...document.querySelectorAll('[role="alertdialog"] button')].find((b) => /Discard/.test(b.textContent));`, [], "Discard");
      else x.key("Escape");
      await sleep(300);
    }
    expect(!(await exec(session(), `return !!document.querySelector('[role="menu"], ${DIALOG}');`)), "a menu or dialog stayed open");
  };
  const realJourney = (title, fn) =>
    journey(title, async () => {
      await closeAll();
      await x.calibrate();
      await fn();
    });
  const dialogShown = (what) => waitFor(`const d = document.querySelector('${DIALOG}'); return !!d && d.contains(document.activeElement);`, what);
  const dialogGone = (what) => waitFor(`return !document.querySelector('${DIALOG}');`, what);

  await exec(session(), "location.reload(); return true;");
  await waitFor(sidebarButton[0], "the connection", sidebarButton[1]);
  await x.calibrate();

  await realJourney("real input: a closed dialog gives the keyboard back to the listing or the button that opened it", async () => {
    await x.click(...sidebarButton);
    await x.click(...rowOf("b.txt"));
    await listingHasKeys();
    const back = async (how) => {
      await dialogGone(`the dialog closed (${how})`);
      const f = await x.until(focus, (f) => f.grid);
      expect(f.grid, `after ${how} the focus is on ${JSON.stringify(f)}`);
    };
    x.key("F2");
    await dialogShown("the rename dialog");
    x.key("Escape");
    await back("the rename dialog's Escape");
    // The keys act on the listing again: Down moves from b.txt.
    x.key("Down");
    await waitFor(`return document.querySelector('${GRID} [role="row"][aria-selected="true"]')?.dataset.key === "c.txt";`, "Down moving to c.txt");

    x.key("Delete");
    await dialogShown("the delete confirmation");
    await x.click(...dialogButton("Cancel"));
    await back("the delete confirmation's Cancel");

    await x.click(...rowOf("a.txt"), { button: 3 });
    await waitFor(`return !!document.querySelector('[role="menu"]');`, "the context menu");
    await x.click(...menuItem("Rename"));
    await dialogShown("the rename dialog from the menu");
    await x.click(...dialogButton("Cancel"));
    await back("the rename dialog's Cancel, opened from the context menu");

    await x.click(...toolButton("New folder"));
    await dialogShown("the new folder dialog");
    x.key("Escape");
    await dialogGone("the new folder dialog closed");
    const f = await x.until(focus, (f) => f.label === "New folder");
    expect(f.label === "New folder", `after the new folder dialog the focus is on ${JSON.stringify(f)}`);
  });

  await realJourney("real input: the listing's body shows a focus ring when the keyboard reaches it and no row is marked", async () => {
    // A fresh page: no row the keyboard was on before.
    await exec(session(), "location.reload(); return true;");
    await waitFor(sidebarButton[0], "the connection after the reload", sidebarButton[1]);
    await x.calibrate();
    await x.click(...sidebarButton);
    await listingHasKeys();
    // Out to its first column header and back with the keyboard, nothing selected.
    x.key("Tab");
    await waitFor(`return document.activeElement.getAttribute("role") === "columnheader";`, "Tab on the first column header");
    x.key("shift+Tab");
    await listingHasKeys();
    const ring = await x.until(() => exec(session(), `return getComputedStyle(document.querySelector('${GRID}')).boxShadow;`), (s) => s && s !== "none", 3000);
    expect(ring && ring !== "none", `the listing's body holds the keyboard without a mark: box-shadow ${ring}`);
  });

  await realJourney("real input: window shortcuts wait while a dialog is open and never replace what was typed", async () => {
    await x.click(...sidebarButton);
    await listingHasKeys();
    x.key("ctrl+n");
    await waitFor(`const a = document.activeElement; return !!a && !!a.labels && a.labels[0]?.textContent.trim() === "Name";`, "the editor's Name field focused");
    x.type("Half filled");
    await waitFor(`return document.activeElement.value === "Half filled";`, "the typed name");
    for (const keys of ["ctrl+shift+n", "ctrl+comma", "ctrl+r", "ctrl+2"]) {
      x.key(keys);
      // Nothing may happen: a while for the key to arrive, then the editor must be as it was.
      await sleep(800);
      const state = await exec(session(), `const d = [...document.querySelectorAll('${DIALOG}')];
        const n = [...document.querySelectorAll('[role="dialog"] label')].find((l) => l.textContent.trim() === "Name")?.control;
        return { dialogs: d.map((e) => e.querySelector("h2")?.textContent), name: n ? n.value : null,
                 grid: !!document.querySelector('[role="toolbar"] button[aria-label="Grid view"][aria-pressed="true"]') };`);
      expect(JSON.stringify(state.dialogs) === '["New connection"]' && state.name === "Half filled" && !state.grid, `after ${keys}: ${JSON.stringify(state)}`);
    }
    await closeAll();
    // Once it is closed they act again.
    x.key("ctrl+comma");
    await waitFor(`return !!document.querySelector('[role="dialog"]') && /Settings/.test(document.querySelector('[role="dialog"]').textContent);`, "Settings after the editor closed");
  });

  await realJourney("real input: the connections menu leads to Settings and shows its shortcut", async () => {
    await x.click(`return document.querySelector('nav[aria-label="Sidebar"] button[aria-label="Add connection"]');`, [], "the connections menu");
    const item = await waitFor(`const m = [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find((i) => i.textContent.startsWith("Settings"));
      return m ? m.textContent : null;`, "Settings… in the menu");
    expect(item.includes("Ctrl+,"), `the menu item reads ${item}`);
    await x.click(...menuItem("Settings"));
    await waitFor(`return !!document.querySelector('[role="dialog"]') && /Settings/.test(document.querySelector('[role="dialog"]').textContent);`, "the Settings dialog");
  });

  await realJourney("real input: the expiry of temporary keys shows empty when there is none and keeps what the keyboard typed", async () => {
    x.key("ctrl+n");
    await waitFor(`const a = document.activeElement; return !!a && !!a.labels && a.labels[0]?.textContent.trim() === "Name";`, "the editor's Name field focused");
    x.type("Temporary by hand");
    await waitFor(`return document.activeElement.value === "Temporary by hand";`, "the typed name");
    await x.click(...field("Authentication"));
    await waitFor(`return !!document.querySelector('[role="listbox"]');`, "the authentication choices");
    await x.click(`return [...document.querySelectorAll('[role="listbox"] [role="option"]')].find((o) => o.textContent.trim() === "Temporary credentials");`, [], "Temporary credentials");
    await waitFor(`return !document.querySelector('[role="listbox"]') && !!(() => { ${field("Expires")[0]} })();`, "the Expires field", field("Expires")[1]);
    const empty = await exec(session(), `const i = (() => { ${field("Expires")[0]} })(); return { value: i.value, placeholder: i.placeholder };`, field("Expires")[1]);
    expect(empty.value === "" && /YYYY/.test(empty.placeholder), `the empty Expires field: ${JSON.stringify(empty)}`);
    const typeInto = async (label, text) => {
      await exec(session(), `(() => { ${field(label)[0]} })().scrollIntoView({ block: "center" }); return true;`, field(label)[1]);
      const r = await x.steadyRect(...field(label));
      await x.clickAt(r.x + r.width / 2, r.y + r.height / 2);
      await waitFor(`return document.activeElement === (() => { ${field(label)[0]} })();`, `${label} focused`, field(label)[1]);
      x.type(text);
      await waitFor(`return (() => { ${field(label)[0]} })().value === arguments[1];`, `${label} holding what was typed`, [label, text]);
    };
    await typeInto("Access key ID", "AKIATYPEDBYHAND");
    await typeInto("Secret access key", "typed-secret");
    await typeInto("Session token", "typed-token");
    await typeInto("Expires", "2031-06-07 08:09");
    await x.click(...dialogButton("Add connection"));
    await dialogGone("the editor closed after Add connection");
    const profiles = async () => (await call("list_profiles", {})).profiles;
    const stored = (await x.until(profiles, (all) => all.some((q) => q.name === "Temporary by hand"))).find((q) => q.name === "Temporary by hand");
    const want = await exec(session(), "return new Date(2031, 5, 7, 8, 9).toISOString();");
    expect(stored && Date.parse(stored.auth.expiresAt) === Date.parse(want),
      `stored ${JSON.stringify(stored && stored.auth)} (wanted ${want}; connections ${JSON.stringify((await profiles()).map((q) => q.name))})`);
    if (stored) await call("delete_profile", { id: stored.id }).catch(() => {});
  });

  await closeAll();
  await call("delete_profile", { id: p.id }).catch(() => {});
}
