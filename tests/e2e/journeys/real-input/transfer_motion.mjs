// The transfer rows' status icons in the real window under a window manager: a running upload's
// spinner and a retrying upload's arrow turn in steps while the window is focused, stand still while
// another window has the focus, and turn again once the user clicks back into the window. The
// panel is opened and the focus moved with real presses.
import { spawn } from "node:child_process";
import { unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { connectToStalling, startStallingServer } from "../../stalling.mjs";
import { pageDriver } from "../../page.mjs";

const SLOW_DOWN = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>";

export default async function realInputTransferMotion(h) {
  const { journey, expect, exec, execAsync, sleep, x, env, call } = h;
  const session = () => h.session;
  if (!env.OSTREL_AUTOMATION_DIALOGS) {
    console.log("skip transfer motion journeys (they need scripted dialogs)");
    return;
  }
  const { waitFor } = pageDriver(h, { tries: 150 });

  // A scripted server on which one upload stalls (it stays running) and the other is refused
  // with SlowDown every time (it keeps retrying, waiting its backoff between attempts).
  const server = await startStallingServer(h, "motion-server", [
    { method: "PUT", path: "/bk/refused.txt", response: { status: 503, headers: { "Content-Type": "application/xml" }, body: SLOW_DOWN } },
  ]);
  const { endpoint } = server;
  let other = null;
  let settings = null;
  try {
    await journey("real input: a running upload's spinner and a retrying upload's arrow turn while the window is focused, and stop while it is not", async () => {
      settings = await call("get_settings", {});
      await call("update_settings", { settings: { ...settings, transfers: { ...settings.transfers, maxRetries: 10 } } });
      const p = await connectToStalling(h, endpoint, "Motion S3", { accessKeyId: "AKIAMOTION", secretAccessKey: "motion-secret" });
      const files = ["stalled.txt", "refused.txt"].map((n) => {
        const f = join(h.work, n);
        writeFileSync(f, `${n}\n`);
        return f;
      });
      writeFileSync(env.OSTREL_AUTOMATION_DIALOGS, JSON.stringify({ pickFiles: files }));
      const picked = await call("pick_upload_files", {});
      unlinkSync(env.OSTREL_AUTOMATION_DIALOGS);
      await call("enqueue_uploads", { profileId: p.id, bucket: "bk", prefix: "", paths: picked, conflict: "overwrite" });

      await x.calibrate();
      const open = await exec(session(), `const b = [...document.querySelectorAll('section[aria-label="Transfers"] button[aria-expanded]')]
        .find((e) => e.textContent.trim() === "Transfers"); return b ? b.getAttribute("aria-expanded") : null;`);
      if (open !== "true") {
        await x.click(`return [...document.querySelectorAll('section[aria-label="Transfers"] button[aria-expanded]')].find((e) => e.textContent.trim() === "Transfers");`,
          [], "the transfer panel's button");
      }
      await waitFor(`return document.querySelector('section[aria-label="Transfers"] button[aria-expanded="true"]');`, "the transfer panel opened by the click");

      // The icon of a row with the given accessible name: its drawings (one per step), the step
      // shown, and which drawings are in the icon's colour.
      const motion = (label) => exec(session(), `
        const icon = document.querySelector('section[aria-label="Transfers"] [role="row"] [role="img"][aria-label="' + arguments[0] + '"]');
        if (!icon) return null;
        const drawings = [...icon.querySelectorAll(":scope > svg")];
        const shown = drawings.map((d, i) => getComputedStyle(d).color !== "rgba(0, 0, 0, 0)" ? i : -1).filter((i) => i >= 0);
        return { label: arguments[0], steps: Number(icon.getAttribute("data-steps")), step: Number(icon.getAttribute("data-step")),
                 drawings: drawings.length, shown, animations: icon.getAnimations({ subtree: true }).length, focused: document.hasFocus() };`, [label]);
      const seen = async (label, what) => {
        for (let i = 0; i < 300; i++) {
          const m = await motion(label).catch(() => null);
          if (m) return m;
          await sleep(50);
        }
        throw new Error(`no row showed ${what}`);
      };
      // The steps the icon showed over 2.4 s (the icon is the same element throughout).
      const stepsOver = (label) => execAsync(session(), `
        const icon = document.querySelector('section[aria-label="Transfers"] [role="row"] [role="img"][aria-label="' + arguments[0] + '"]');
        if (!icon) return null;
        const seen = [icon.getAttribute("data-step")];
        for (let i = 0; i < 24; i++) {
          await new Promise((r) => setTimeout(r, 100));
          const s = icon.getAttribute("data-step");
          if (s !== seen[seen.length - 1]) seen.push(s);
        }
        return icon.isConnected ? seen : null;`, [label]);
      const turns = async (label) => {
        let s = null;
        for (let i = 0; i < 20 && !s; i++) s = (await stepsOver(label)).ok;
        return s;
      };

      // One drawing per step, the current one alone in the icon's colour, and no CSS animation.
      const spinner = await seen("Running", "a running upload");
      expect(spinner.steps === 4 && spinner.drawings === 4 && spinner.shown.length === 1 && spinner.shown[0] === spinner.step && spinner.animations === 0,
        `the running row's spinner: ${JSON.stringify(spinner)}`);
      const arrow = await seen("Retrying", "a retrying upload");
      expect(arrow.steps === 8 && arrow.drawings === 8 && arrow.shown.length === 1 && arrow.shown[0] === arrow.step && arrow.animations === 0,
        `the retrying row's arrow: ${JSON.stringify(arrow)}`);
      // Both turn once in 2 s: the spinner in 4 steps of 500 ms, the arrow in 8 of 250 ms.
      const spun = await turns("Running");
      expect(spun && spun.length >= 4, `the spinner turns: ${JSON.stringify(spun)}`);
      const turned = await turns("Retrying");
      expect(turned && turned.length >= 8, `the arrow turns: ${JSON.stringify(turned)}`);

      // Another window takes the focus (the window manager focuses a new window): the icons stop.
      // (in the screen's corner, outside the program's window)
      other = spawn("xmessage", ["-geometry", "+0+0", "another window"], { env, stdio: "ignore" });
      await waitFor(`return !document.hasFocus() && document.querySelector('section[aria-label="Transfers"][data-motion="paused"]');`,
        "the window losing the focus to another window");
      const still = await turns("Running");
      expect(still && still.length === 1 && !(await motion("Running")).focused, `the spinner while another window has the focus: ${JSON.stringify(still)}`);
      const stillArrow = await turns("Retrying");
      expect(stillArrow && stillArrow.length === 1, `the arrow while another window has the focus: ${JSON.stringify(stillArrow)}`);

      // A click into the window gives it the focus back: they turn again.
      await x.click(`return document.querySelector('section[aria-label="Transfers"] [role="tablist"]');`, [], "the transfer panel's tabs");
      await waitFor(`return document.hasFocus() && document.querySelector('section[aria-label="Transfers"][data-motion="running"]');`,
        "the window focused again by the click");
      const again = await turns("Running");
      expect(again && again.length >= 4 && (await motion("Running")).focused, `the spinner once the window is focused again: ${JSON.stringify(again)}`);
    });
  } finally {
    if (other) other.kill();
    await call("cancel_all_transfers", {}).catch(() => {});
    if (settings) await call("update_settings", { settings }).catch(() => {});
    server.stop();
  }
}
