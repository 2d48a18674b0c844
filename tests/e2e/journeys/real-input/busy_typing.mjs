// Typing with real keys (xdotool) into the connection editor while a folder upload runs and every
// core the run may use is busy (busy loops on those that are idle): the text typed into the endpoint field
// ends there whole once it has arrived, and a click into the region field afterwards moves the
// focus without taking any of it along.
import { mkdirSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pageDriver } from "../../page.mjs";
import { whileBusy } from "../../webdriver.mjs";

// Its busy loops would slow the journeys of the other lanes, some of which bound how fast the
// window answers: it runs when they have ended.
export const lane = "alone";

const FILES = 3000;

export default async function realInputBusyTyping(h) {
  const { journey, expect, exec, sleep, x, call, env } = h;
  if (!h.services || !env.OSTREL_AUTOMATION_DIALOGS) return;
  const session = () => h.session;
  const { waitFor } = pageDriver(h, { tries: 600 });

  const bucket = `busy-${Date.now().toString(36)}`;
  const p = await call("create_profile", {
    input: { name: "Busy upload", region: process.env.S3_TEST_REGION || "us-east-1", endpoint: process.env.S3_TEST_ENDPOINT,
             auth: { type: "static" }, pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: bucket },
    credentials: { accessKeyId: process.env.S3_TEST_ACCESS_KEY, secretAccessKey: process.env.S3_TEST_SECRET_KEY },
  });
  await call("create_bucket", { profileId: p.id, name: bucket });
  const folder = join(h.work, `busy-typing-${bucket}`);
  mkdirSync(folder, { recursive: true });
  for (let i = 0; i < FILES; i++) writeFileSync(join(folder, `f${i}.txt`), `file ${i}\n`);

  const DIALOG = '[role="dialog"]';
  const field = (label) => [`return [...document.querySelectorAll('${DIALOG} label')].find((l) => l.textContent.trim() === arguments[0])?.control || null;`, [label], `the field ${label}`];
  const valueOf = (label) => exec(session(), `const c = (() => { ${field(label)[0]} })(); return c ? c.value : null;`, [label]);
  const focusedIs = (label) => `return document.activeElement === (() => { ${field(label)[0]} })();`;
  const pending = async () => {
    const s = await call("transfer_summary", {});
    return s.queued + s.running + s.planning;
  };

  await journey("real input: text typed into a field during a folder upload on a loaded machine stays whole in that field after a click into the next", async () => {
    x.key("Escape");
    await sleep(200);
    await x.calibrate();
    x.key("ctrl+n");
    await waitFor(`const d = document.querySelector('${DIALOG}'); return d && d.querySelector("h2").textContent === "New connection";`, "the editor");
    await x.click(...field("Service"));
    await waitFor(`return !!document.querySelector('[role="listbox"]');`, "the service choices");
    await x.click(`return [...document.querySelectorAll('[role="listbox"] [role="option"]')].find((o) => o.textContent.trim() === "Other S3-compatible");`, [], "Other S3-compatible");
    await waitFor(`return !document.querySelector('[role="listbox"]') && !!(() => { ${field("Endpoint URL")[0]} })();`, "the endpoint field", ["Endpoint URL"]);

    const endpoint = "http://127.0.0.1:39711/typed-while-busy";
    const r = await x.steadyRect(...field("Endpoint URL"));
    await x.clickAt(r.x + r.width / 2, r.y + r.height / 2);
    await waitFor(focusedIs("Endpoint URL"), "the endpoint field focused", ["Endpoint URL"]);

    // The upload starts once the field is focused, so that it is still running when the keys are
    // typed; the loops load the machine from the keys to the check after the click.
    writeFileSync(env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFolders: [folder] }));
    const paths = await call("pick_upload_folders", {});
    unlinkSync(env.OSTREL_AUTOMATION_DIALOGS);
    await call("enqueue_uploads", { profileId: p.id, bucket, prefix: "", paths, conflict: "overwrite" });
    await waitFor(focusedIs("Endpoint URL"), "the endpoint field still focused", ["Endpoint URL"]);
    await whileBusy(async () => {
      x.key("ctrl+a");
      x.run("type", "--delay", 15, endpoint);
      expect((await pending()) > 0, "the upload ended before the keys were typed");
      // The page cannot put back keys that reached it after a later click: wait for them all.
      const typed = await x.until(() => valueOf("Endpoint URL"), (v) => v === endpoint, 120000);
      expect(typed === endpoint, `the endpoint field holds ${JSON.stringify(typed)}`);

      const region = await valueOf("Region");
      await x.click(...field("Region"));
      await waitFor(focusedIs("Region"), "the region field focused by the click", ["Region"]);
      await sleep(500);
      const after = [await valueOf("Endpoint URL"), await valueOf("Region")];
      expect(after[0] === endpoint && after[1] === region, `after the click: endpoint ${JSON.stringify(after[0])}, region ${JSON.stringify(after[1])}`);
    });
    x.key("Escape");
    await sleep(300);
    for (let i = 0; i < 4 && (await exec(session(), `return !!document.querySelector('${DIALOG}, [role="alertdialog"]');`)); i++) {
      const discard = await exec(session(), `return [...document.querySelectorAll('[role="alertdialog"] button')].some((b) => /Discard/.test(b.textContent));`);
      if (discard) await x.click(`return [...document.querySelectorAll('[role="alertdialog"] button')].find((b) => /Discard/.test(b.textContent));`, [], "Discard");
      else x.key("Escape");
      await sleep(300);
    }
  });

  await call("cancel_all_transfers", {}).catch(() => {});
  await call("clear_transfers", { includeFailed: true }).catch(() => {});
  await call("delete_profile", { id: p.id }).catch(() => {});
}
