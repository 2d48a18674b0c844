// Driving the page through WebDriver: waiting for a script's answer, finding elements by XPath,
// clicking and typing. Shared by the journey files; `h` is the harness.
export function pageDriver(h, { tries = 100 } = {}) {
  const { exec, wd, sleep } = h;
  const s = () => `/session/${h.session}`;
  const waitFor = async (script, what, args = [], n = tries) => {
    for (let i = 0; i < n; i++) {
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
  return { s, waitFor, find, findWhenThere, click, keys, typeInto };
}

// The labelled fields of the open dialog: `field(label)` is a waitFor triple for the control of
// the field with that label; `values(labels)` answers each such control's value (null when none).
// `openNewConnection` and `closeDiscarding` open and close the connection editor with real keys.
export function dialogFields(h) {
  const DIALOG = '[role="dialog"]';
  const field = (label) => [`return [...document.querySelectorAll('${DIALOG} label')].find((l) => l.textContent.trim() === arguments[0])?.control || null;`, [label], `the field ${label}`];
  const values = (labels) => h.exec(h.session, `return arguments[0].map((t) => {
      const l = [...document.querySelectorAll('${DIALOG} label')].find((l) => l.textContent.trim() === t);
      return l && l.control ? l.control.value : null;
    });`, [labels]);
  // With real input (h.x): Escape, then a new connection's editor, waited for with WAITFOR (a
  // pageDriver's) until its Name field has the focus.
  const openNewConnection = async (waitFor) => {
    h.x.key("Escape");
    await h.sleep(200);
    await h.x.calibrate();
    h.x.key("ctrl+n");
    await waitFor(`const d = document.querySelector('${DIALOG}'); return d && d.querySelector("h2").textContent === "New connection";`, "the editor");
    await waitFor(`const a = document.activeElement; return !!a && !!a.labels && a.labels[0]?.textContent.trim() === "Name";`, "the Name field focused");
  };
  // With real input: closes the open dialog with Escape, discarding its changes when asked;
  // answers whether the dialog is gone.
  const closeDiscarding = async () => {
    const exec = (script) => h.exec(h.session, script);
    h.x.key("Escape");
    await h.sleep(300);
    for (let i = 0; i < 3 && (await exec(`return !!document.querySelector('${DIALOG}, [role="alertdialog"]');`)); i++) {
      const discard = await exec(`return [...document.querySelectorAll('[role="alertdialog"] button')].some((b) => /Discard/.test(b.textContent));`);
      if (discard) await h.x.click(`return [...document.querySelectorAll('[role="alertdialog"] button')].find((b) => /Discard/.test(b.textContent));`, [], "Discard");
      else h.x.key("Escape");
      await h.sleep(300);
    }
    return !(await exec(`return !!document.querySelector('${DIALOG}');`));
  };
  return { DIALOG, field, values, openNewConnection, closeDiscarding };
}

// Waits until the transfer queue has nothing queued, running or being planned (`tries` looks
// 100 ms apart: 30 s by default).
export async function transfersSettled(h, { tries = 300 } = {}) {
  for (let i = 0; ; i++) {
    const s = await h.call("transfer_summary", {});
    if (s.queued + s.running + s.planning === 0) return;
    if (i > tries) throw new Error(`uploads still pending: ${JSON.stringify(s)}`);
    await h.sleep(100);
  }
}

// Writes NAMES as small files into the folder SRC, uploads them to BUCKET/PREFIX through the
// scripted file chooser and waits until the queue has settled.
export async function uploadPicked(h, { profileId, bucket, src, names, prefix = "" }) {
  const { mkdirSync, rmSync, writeFileSync } = await import("node:fs");
  const { join } = await import("node:path");
  mkdirSync(src, { recursive: true });
  for (const f of names) writeFileSync(join(src, f), `${f}\n`);
  writeFileSync(h.env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFiles: names.map((f) => join(src, f)) }));
  let paths;
  try {
    paths = await h.call("pick_upload_files", {});
  } finally {
    rmSync(h.env.OSTREL_AUTOMATION_DIALOGS, { force: true });
  }
  await h.call("enqueue_uploads", { profileId, bucket, prefix, paths, conflict: "overwrite" });
  await transfersSettled(h);
}
