// Connection dialogs in the real window: a connection made in the editor is tested, saved, kept
// across a restart, its keys revealed after the scripted confirmation, then carried through an
// encrypted backup made and read back by the export and import dialogs.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export default async function connectionJourneys(h) {
  const { journey, expect, exec, sleep, env, work, services, call } = h;
  const dialogsFile = env.OSTREL_AUTOMATION_DIALOGS;
  const answer = (answers) => writeFileSync(dialogsFile, JSON.stringify(answers));
  const s3 = {
    endpoint: process.env.S3_TEST_ENDPOINT,
    region: process.env.S3_TEST_REGION || "us-east-1",
    key: process.env.S3_TEST_ACCESS_KEY,
    secret: process.env.S3_TEST_SECRET_KEY,
  };
  const name = `Dialog S3 ${Date.now().toString(36)}`;
  const bucket = `dialogs-${Date.now().toString(36)}-${Math.floor(Math.random() * 1e6)}`;
  const password = "Journey backup #2 password";

  // Page helpers: every lookup is scoped to the open dialog, controls are found by their labels.
  const page = `
    const dialog = () => document.querySelector('[role="dialog"]');
    const byLabel = (text) => {
      const l = [...dialog().querySelectorAll("label")].find((x) => x.textContent.trim() === text);
      return l && (document.getElementById(l.htmlFor) || l.querySelector("input, textarea, button"));
    };
    const named = (role, text, root = dialog()) => [...root.querySelectorAll(role)].find(
      (x) => (x.getAttribute("aria-label") || x.textContent).trim() === text);
    const fill = (text, value) => {
      const el = byLabel(text);
      if (!el) throw new Error("no field " + text);
      const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    };
    const click = (el, what) => { if (!el) throw new Error("no " + what); el.click(); };
    const sidebarRow = (text) => [...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes(text));
  `;
  const run = (body, args = []) => exec(h.session, `${page}\n${body}`, args);
  const waitFor = async (body, what, args = [], tries = 100) => {
    for (let i = 0; i < tries; i++) {
      const v = await run(body, args).catch(() => null);
      if (v) return v;
      await sleep(100);
    }
    throw new Error(`timed out: ${what}`);
  };
  const clickButton = (text) => run(`click(named("button", arguments[0]), arguments[0]); return true;`, [text]);
  // Opens a Radix selection and picks one of its options.
  const choose = async (label, option) => {
    await run(`click(byLabel(arguments[0]), arguments[0]); return true;`, [label]);
    await waitFor(`const o = [...document.querySelectorAll('[role="option"]')].find((x) => x.textContent.trim() === arguments[0]);
                   if (!o) return null; o.click(); return true;`, `option ${option}`, [option]);
    await waitFor(`return !document.querySelector('[role="listbox"]');`, "the options to close");
  };
  const connectionMenu = async (item) => {
    await run(`const row = sidebarRow(arguments[0]); const r = row.getBoundingClientRect();
               row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: r.left + 10, clientY: r.top + 5 }));
               return true;`, [name]);
    await waitFor(`const i = [...document.querySelectorAll('[role="menuitem"]')].find((x) => x.textContent.trim() === arguments[0]);
                   if (!i) return null; i.click(); return true;`, `menu item ${item}`, [item]);
  };
  const dialogTitle = () => run(`const d = dialog(); return d ? d.querySelector("h2").textContent : null;`);
  const waitClosed = (what) => waitFor(`return !dialog();`, what, [], 200);
  // With OSTREL_E2E_SHOTS set, keeps a screenshot of the window under that folder.
  const shot = async (file) => {
    const dir = process.env.OSTREL_E2E_SHOTS;
    if (!dir) return;
    await sleep(300);  // lets the window paint the last change
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${file}.png`), Buffer.from(await h.wd("GET", `/session/${h.session}/screenshot`), "base64"));
  };
  const profileByName = async () => (await call("list_profiles", {})).profiles.find((p) => p.name === name);
  const addMenu = async (item) => {
    await run(`const t = named("button", "Add connection", document.querySelector('nav[aria-label="Sidebar"]'));
               t.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })); return true;`);
    await waitFor(`const i = [...document.querySelectorAll('[role="menuitem"]')].find((x) => x.textContent.trim() === arguments[0]);
                   if (!i) return null; i.click(); return true;`, `menu item ${item}`, [item]);
  };

  await journey("a group is created and renamed through its dialog", async () => {
    const group = `Team ${Date.now().toString(36)}`;
    await addMenu("New group…");
    await waitFor(`return dialog() && dialog().querySelector("h2").textContent === "New group";`, "the group dialog");
    const blank = await run(`return named("button", "Create").disabled;`);
    expect(blank, "Create is disabled while the name is blank");
    await run(`fill("Name", arguments[0]); return true;`, [group]);
    await clickButton("Create");
    await waitClosed("the group dialog to close");
    await waitFor(`return document.querySelector('nav[aria-label="Sidebar"]').textContent.includes(arguments[0]);`, "the group in the sidebar", [group]);
    const renamed = `${group} renamed`;
    await run(`const el = [...document.querySelectorAll('nav[aria-label="Sidebar"] *')].find((x) => x.children.length === 0 && x.textContent === arguments[0]);
               const r = el.getBoundingClientRect();
               el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: r.left + 2, clientY: r.top + 2 }));
               return true;`, [group]);
    await waitFor(`const i = [...document.querySelectorAll('[role="menuitem"]')].find((x) => x.textContent.trim() === "Rename group…");
                   if (!i) return null; i.click(); return true;`, "the rename item");
    const current = await waitFor(`return dialog() && dialog().querySelector("h2").textContent === "Rename group" && byLabel("Name").value;`, "the rename dialog");
    expect(current === group, `the field holds ${current}`);
    await run(`fill("Name", arguments[0]); return true;`, [renamed]);
    await clickButton("Save");
    await waitClosed("the rename dialog to close");
    await waitFor(`return document.querySelector('nav[aria-label="Sidebar"]').textContent.includes(arguments[0]);`, "the renamed group", [renamed]);
    const g = (await call("list_profiles", {})).groups.find((x) => x.name === renamed);
    expect(g, "the group is stored under its new name");
    await call("delete_group", { id: g.id });
  });

  await journey("AWS CLI profiles are listed from the files and added as connections", async () => {
    writeFileSync(env.AWS_CONFIG_FILE, "[profile journey-dev]\nregion = eu-west-1\n\n[profile journey-ops]\nregion = us-east-2\n");
    rmSync(env.AWS_SHARED_CREDENTIALS_FILE, { force: true });
    await addMenu("Import from AWS CLI…");
    const listed = await waitFor(`const d = dialog(); return d && d.querySelector('[role="checkbox"]') && d.textContent;`, "the AWS CLI profiles");
    expect(listed.includes(`${env.AWS_SHARED_CREDENTIALS_FILE} (not found)`), `files ${listed}`);
    expect(listed.includes("journey-dev") && listed.includes("Settings only · eu-west-1"), `rows ${listed}`);
    await run(`click(named('[role="checkbox"]', "Import journey-ops"), "the box"); return true;`);
    await waitFor(`const b = named("button", "Add 1"); if (!b || b.disabled) return null; b.click(); return true;`, "Add 1");
    await waitClosed("the AWS CLI dialog to close");
    await waitFor(`return !!sidebarRow("AWS · journey-ops");`, "the added connection");
    const added = (await call("list_profiles", {})).profiles.filter((p) => p.name === "AWS · journey-ops");
    expect(added.length === 1 && added[0].auth.type === "aws-cli-profile" && added[0].auth.profileName === "journey-ops",
           `added ${JSON.stringify(added)}`);
    await call("delete_profile", { id: added[0].id });

    // A profile whose S3 endpoint comes from a services section is listed and added with it.
    writeFileSync(env.AWS_CONFIG_FILE, "[profile journey-lab]\nservices = lab\n\n[services lab]\ns3 =\n  endpoint_url = http://127.0.0.1:9000\n");
    await addMenu("Import from AWS CLI…");
    const lab = await waitFor(`const d = dialog(); return d && d.textContent.includes("journey-lab") && d.textContent;`, "the services profile");
    expect(lab.includes("journey-lab") && lab.includes("http://127.0.0.1:9000"), `rows ${lab}`);
    await run(`click(named('[role="checkbox"]', "Import journey-lab"), "the box"); return true;`);
    await waitFor(`const b = named("button", "Add 1"); if (!b || b.disabled) return null; b.click(); return true;`, "Add 1");
    await waitClosed("the AWS CLI dialog to close");
    const row = await waitFor(`const r = sidebarRow("AWS · journey-lab"); return r && r.textContent;`, "the connection with its endpoint");
    expect(row.includes("127.0.0.1:9000") && !row.includes("region from AWS config"), `the sidebar row says ${row}`);
    const withEndpoint = (await call("list_profiles", {})).profiles.filter((p) => p.name === "AWS · journey-lab");
    expect(withEndpoint.length === 1 && withEndpoint[0].endpoint === "http://127.0.0.1:9000", `added ${JSON.stringify(withEndpoint)}`);
    await call("delete_profile", { id: withEndpoint[0].id });
    rmSync(env.AWS_CONFIG_FILE, { force: true });
  });

  if (!services || !dialogsFile) {
    console.log("skip the connection journeys that need the S3 test server, the keyring and scripted dialogs");
    return;
  }

  await journey("a custom-endpoint connection with keys is made, tested step by step and saved in the editor", async () => {
    await waitFor(`return !!sidebarRow("") || !!document.querySelector('nav[aria-label="Sidebar"]');`, "the sidebar");
    await run(`window.dispatchEvent(new KeyboardEvent("keydown", { key: "n", ctrlKey: true, bubbles: true, cancelable: true })); return true;`);
    await waitFor(`return dialog() && dialog().querySelector("h2").textContent === "New connection";`, "the editor");
    await choose("Service", "Other S3-compatible");
    let state = await run(`return { name: byLabel("Name").value, endpoint: byLabel("Endpoint URL").value,
                                     message: dialog().querySelector('[data-testid="validation"]')?.textContent };`);
    expect(state.name === "Other S3-compatible" && state.endpoint === "https://", `preset ${JSON.stringify(state)}`);
    await run(`fill("Name", arguments[0]); fill("Endpoint URL", arguments[1]); fill("Region", arguments[2]);
               fill("Access key ID", arguments[3]); fill("Secret access key", arguments[4]); return true;`,
              [name, s3.endpoint, s3.region, s3.key, s3.secret]);
    // The form takes typed text in a render that waits for input: the message follows a moment later.
    const plainHttp = "Plain HTTP endpoints require “Allow insecure HTTP” in Advanced.";
    state = await waitFor(`const m = dialog().querySelector('[data-testid="validation"]')?.textContent ?? null;
                           return m === arguments[0] || (!arguments[1] && m === null) ? { m } : null;`,
                          "the message for the typed endpoint", [plainHttp, s3.endpoint.startsWith("http://")]).catch(async () =>
      ({ m: await run(`return dialog().querySelector('[data-testid="validation"]')?.textContent ?? null;`) }));
    state = state.m;
    if (s3.endpoint.startsWith("http://")) {
      expect(state === plainHttp, `message ${state}`);
      await clickButton("Advanced");
      await waitFor(`const s = named('[role="switch"]', "Allow insecure HTTP") || byLabel("Allow insecure HTTP");
                     if (!s) return null; s.click(); return true;`, "the insecure HTTP switch");
    }
    await waitFor(`return !dialog().querySelector('[data-testid="validation"]');`, "a valid form");

    await clickButton("Test connection");
    const steps = await waitFor(
      `const r = dialog().querySelector('[role="status"][aria-label="Connection test result"]');
       if (!r) return null;
       return { summary: r.querySelector("div").textContent,
                steps: [...r.querySelectorAll("li")].map((li) => [li.dataset.step, li.dataset.status, li.querySelector('[role="img"]').getAttribute("aria-label")]) };`,
      "the test result", [], 300);
    // The result stands at the end of the form, which scrolls: it is brought into view above the
    // footer that stays over the form's end (at the form's very end the footer may cover a few
    // pixels of the result's own padding).
    const placed = await waitFor(
      `const d = dialog(), r = d.querySelector('[aria-label="Connection test result"]').getBoundingClientRect();
       const f = d.querySelector('[data-slot="dialog-footer"]').getBoundingClientRect(), top = d.getBoundingClientRect().top;
       const seen = r.top >= top - 1 && (r.bottom <= f.top + 12 || r.height > f.top - top);
       return seen ? { scrolled: d.scrollTop, overflow: d.scrollHeight - d.clientHeight } : null;`,
      "the test result in view above the footer");
    console.log(`     the editor scrolled by ${placed.scrolled} of ${placed.overflow} px to show the result`);
    await shot("connection-editor-tested");
    expect(steps.summary === "Connection works.", `summary ${JSON.stringify(steps)}`);
    expect(JSON.stringify(steps.steps.map((s) => s[0])) === '["credentials","identity","list-buckets","bucket"]', `steps ${JSON.stringify(steps)}`);
    expect(JSON.stringify(steps.steps.map((s) => s[2])) === '["Passed","Skipped","Passed","Skipped"]', `step states ${JSON.stringify(steps)}`);

    await run(`click([...dialog().querySelectorAll('button[type="submit"]')].find((b) => b.textContent.includes("Add connection")), "submit"); return true;`);
    await waitClosed("the editor to close");
    await waitFor(`return !!sidebarRow(arguments[0]);`, "the new connection in the sidebar", [name]);
    const p = await profileByName();
    expect(p && p.endpoint === s3.endpoint && p.pathStyle === true && p.options.allowInsecureHttp === !!s3.endpoint.startsWith("http://"),
           `stored ${JSON.stringify(p)}`);
    expect(p.credentialHint && p.credentialHint.accessKeyIdHint.startsWith(s3.key.slice(0, 4)), `hint ${JSON.stringify(p.credentialHint)}`);
    expect(!JSON.stringify(p).includes(s3.secret), "the stored profile holds no secret");
    await call("create_bucket", { profileId: p.id, name: bucket });
  });

  await journey("after a restart the stored keys are revealed in the editor only through the confirmation", async () => {
    await h.wd("DELETE", `/session/${h.session}`);
    h.session = undefined;
    await sleep(1000);
    h.session = await h.newSession();
    await waitFor(`return !!sidebarRow(arguments[0]);`, "the connection after the restart", [name]);

    for (const confirmed of [false, true]) {
      answer({ confirm: confirmed });
      await connectionMenu("Edit…");
      await waitFor(`return dialog() && dialog().querySelector("h2").textContent === arguments[0];`, "the editor", [`Edit “${name}”`]);
      const stored = await run(`return dialog().textContent.includes("Stored: ") && !byLabel("Access key ID");`);
      expect(stored, "the stored key hint instead of key fields");
      await clickButton("Reveal…");
      if (!confirmed) {
        await sleep(800);
        const still = await run(`return !byLabel("Access key ID") && !document.querySelector("[data-sonner-toast]");`);
        expect(still, "a declined confirmation changes nothing and shows nothing");
      } else {
        const keys = await waitFor(`const k = byLabel("Access key ID"); return k ? [k.value, byLabel("Secret access key").value] : null;`, "the revealed keys");
        expect(keys[0] === s3.key && keys[1] === s3.secret, "the revealed keys are the stored ones");
      }
      await clickButton("Cancel");
      await waitClosed("the editor to close");
    }
    rmSync(dialogsFile, { force: true });
  });

  let backup = null;
  await journey("an encrypted backup with keys is exported, the connection deleted and imported back working", async () => {
    const p = await profileByName();
    await connectionMenu("Export…");
    await waitFor(`return dialog() && dialog().querySelector("h2").textContent === "Export connections";`, "the export dialog");
    await run(`click(named('[role="radio"]', "Encrypted backup"), "format"); return true;`);
    await waitFor(`const k = named('[role="checkbox"]', "Include keys of " + arguments[0]); if (!k) return null; k.click(); return true;`, "the keys box", [name]);
    await run(`fill("Backup password", arguments[0]); fill("Confirm password", arguments[0]); return true;`, [password]);
    const label = await run(`return dialog().querySelector('[data-testid="strength-label"]').textContent;`);
    expect(label === "Very strong", `strength ${label}`);
    await shot("export-encrypted");
    const chosen = join(work, "dialog-backup");
    answer({ saveFile: chosen });
    await waitFor(`const b = named("button", "Export…"); if (!b || b.disabled) return null; b.click(); return true;`, "an enabled export button");
    await waitClosed("the export dialog to close");
    backup = `${chosen}.ostrel.enc`;
    expect(existsSync(backup), `no backup at ${backup}`);

    await connectionMenu("Delete…");
    await waitFor(`return dialog() && dialog().querySelector("h2").textContent === arguments[0];`, "the delete dialog", [`Delete “${name}”?`]);
    await clickButton("Delete");
    await waitClosed("the delete dialog to close");
    await waitFor(`return !sidebarRow(arguments[0]);`, "the connection gone", [name]);

    answer({ pickFiles: [backup] });
    await addMenu("Import profiles or backup…");
    await waitFor(`return dialog() && dialog().querySelector("h2").textContent === "Import connections";`, "the import dialog");
    await clickButton("Choose file…");
    await waitFor(`return dialog().textContent.includes("dialog-backup.ostrel.enc is encrypted");`, "the password form");
    await run(`fill("Backup password", "not the password"); return true;`);
    await clickButton("Unlock");
    const refused = await waitFor(`const a = dialog().querySelector('[role="alert"]'); return a && a.textContent;`, "the refusal", [], 300);
    expect(refused.includes("password is incorrect"), `refusal ${refused}`);
    await run(`fill("Backup password", arguments[0]); return true;`, [password]);
    await clickButton("Unlock");
    const row = await waitFor(`const li = dialog().querySelector("li[data-incoming]"); return li && li.textContent;`, "the preview", [], 300);
    // Another journey's connection to the same server may count as having the same settings.
    expect(row.includes(name) && row.includes("includes keys"), `row ${row}`);
    expect(row.includes("New") || row.includes("Same settings as"), `badge ${row}`);
    await run(`click(named('[role="combobox"]', "Action for " + arguments[0]), "the action"); return true;`, [name]);
    await waitFor(`const o = [...document.querySelectorAll('[role="option"]')].find((x) => x.textContent.trim() === "Import");
                   if (!o) return null; o.click(); return true;`, "the Import action");
    await shot("import-preview");
    await waitFor(`const b = named("button", "Import 1"); if (!b || b.disabled) return null; b.click(); return true;`, "Import 1");
    const done = await waitFor(`const s = dialog().querySelector('[role="status"]'); return s && s.textContent;`, "the summary", [], 300);
    expect(done.includes("Import complete") && done.includes("1 added") && done.includes("1 set of keys saved to your credential store."),
           `summary ${done}`);
    await clickButton("Done");
    await waitClosed("the import dialog to close");
    rmSync(dialogsFile, { force: true });

    await waitFor(`return !!sidebarRow(arguments[0]);`, "the imported connection in the sidebar", [name]);
    const back = await profileByName();
    expect(back && back.endpoint === p.endpoint && back.credentialHint, `imported ${JSON.stringify(back)}`);
    // Opened from the sidebar, the imported connection lists the server's buckets with its keys.
    await run(`click(sidebarRow(arguments[0]), "the connection"); return true;`, [name]);
    await waitFor(`const g = document.querySelector('[role="grid"][aria-label="Buckets"]');
                   return g && g.textContent.includes(arguments[0]);`, "the bucket list of the imported connection", [bucket], 300);
  });

  await journey("a profiles file of a stored connection previews it as already imported, and cancelling closes", async () => {
    const p = await profileByName();
    await connectionMenu("Export…");
    await waitFor(`return dialog() && dialog().querySelector("h2").textContent === "Export connections";`, "the export dialog");
    const chosen = join(work, "dialog-profiles");
    answer({ saveFile: chosen });
    await clickButton("Export…");
    await waitClosed("the export dialog to close");
    const file = `${chosen}.ostrel.json`;
    expect(existsSync(file), `no profiles file at ${file}`);
    expect(!readFileSync(file, "utf8").includes(s3.secret), "the profiles file holds no secret");

    answer({ pickFiles: [file] });
    await addMenu("Import profiles or backup…");
    await waitFor(`return dialog() && dialog().querySelector("h2").textContent === "Import connections";`, "the import dialog");
    await clickButton("Choose file…");
    const row = await waitFor(`const li = dialog().querySelector("li[data-incoming]"); return li && li.textContent;`, "the preview", [], 300);
    expect(row.includes(`Already imported as “${name}”`) && row.includes("Skip"), `row ${row}`);
    const head = await run(`return [...dialog().querySelectorAll("p")].map((x) => x.textContent).find((t) => t.includes(" · exported ")) ?? null;`);
    expect(head && head.startsWith("Profiles file · exported ") && head.endsWith(" · format v1"), `head ${head}`);
    const disabled = await run(`return named("button", "Import 0").disabled;`);
    expect(disabled, "Import 0 is disabled");
    await clickButton("Cancel");
    await waitClosed("the import dialog to close");
    rmSync(dialogsFile, { force: true });
    await call("delete_profile", { id: p.id });
  });
}
