// The transfer rows' status icons in the real window under a window manager: a running upload's
// spinner and a retrying upload's arrow turn while the window is focused, stand still while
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

      // The icon of a row with the given accessible name, and its animation as the page runs it.
      const motion = (label) => exec(session(), `
        const icon = document.querySelector('section[aria-label="Transfers"] [role="row"] [role="img"][aria-label="' + arguments[0] + '"]');
        if (!icon) return null;
        const a = icon.getAnimations()[0];
        if (!a) return { label: arguments[0], animated: false };
        const t = a.effect.getComputedTiming();
        const k = a.effect.getKeyframes();
        return { label: arguments[0], animated: true, name: a.animationName, state: a.playState, duration: t.duration,
                 iterations: String(t.iterations), easing: k.length ? k[0].easing : t.easing, turn: k.map((f) => f.transform).filter(Boolean).pop() || null,
                 time: a.currentTime, focused: document.hasFocus() };`, [label]);
      const seen = async (label, what) => {
        for (let i = 0; i < 300; i++) {
          const m = await motion(label).catch(() => null);
          if (m) return m;
          await sleep(50);
        }
        throw new Error(`no row showed ${what}`);
      };
      // The animation's clock moves on while it runs (the icon is the same element both times).
      const advances = (label) => execAsync(session(), `
        const find = () => document.querySelector('section[aria-label="Transfers"] [role="row"] [role="img"][aria-label="' + arguments[0] + '"]');
        const icon = find();
        if (!icon || !icon.getAnimations()[0]) return null;
        const a = icon.getAnimations()[0];
        const t0 = a.currentTime;
        await new Promise((r) => setTimeout(r, 300));
        return icon.isConnected ? { before: t0, after: a.currentTime, state: a.playState } : null;`, [label]);

      const spinner = await seen("Running", "a running upload");
      expect(spinner.animated && spinner.name === "transfer-turn" && spinner.state === "running" && spinner.duration === 1000 &&
        spinner.iterations === "Infinity" && /^steps\(/.test(spinner.easing) && /rotate\(360deg\)/.test(spinner.turn || ""),
        `the running row's spinner: ${JSON.stringify(spinner)}`);
      const arrow = await seen("Retrying", "a retrying upload");
      expect(arrow.animated && arrow.name === "transfer-turn" && arrow.state === "running" && arrow.duration === 2000 &&
        arrow.iterations === "Infinity" && /^steps\(/.test(arrow.easing) && /rotate\(360deg\)/.test(arrow.turn || ""),
        `the retrying row's arrow, one turn in 2 s: ${JSON.stringify(arrow)}`);
      let moved = null;
      for (let i = 0; i < 20 && !(moved && moved.ok); i++) moved = await advances("Running");
      expect(moved && moved.ok && moved.ok.after > moved.ok.before && moved.ok.state === "running", `the spinner turns: ${JSON.stringify(moved)}`);

      // Another window takes the focus (the window manager focuses a new window): the icons stop.
      // (in the screen's corner, outside the program's window)
      other = spawn("xmessage", ["-geometry", "+0+0", "another window"], { env, stdio: "ignore" });
      await waitFor(`return !document.hasFocus() && document.querySelector('section[aria-label="Transfers"][data-motion="paused"]');`,
        "the window losing the focus to another window");
      const still = await seen("Running", "the running upload while unfocused");
      expect(still.state === "paused" && !still.focused, `the spinner while another window has the focus: ${JSON.stringify(still)}`);
      const stillArrow = await seen("Retrying", "the retrying upload while unfocused");
      expect(stillArrow.state === "paused", `the arrow while another window has the focus: ${JSON.stringify(stillArrow)}`);

      // A click into the window gives it the focus back: they turn again.
      await x.click(`return document.querySelector('section[aria-label="Transfers"] [role="tablist"]');`, [], "the transfer panel's tabs");
      await waitFor(`return document.hasFocus() && document.querySelector('section[aria-label="Transfers"][data-motion="running"]');`,
        "the window focused again by the click");
      const again = await seen("Running", "the running upload once focused again");
      expect(again.state === "running" && again.focused, `the spinner once the window is focused again: ${JSON.stringify(again)}`);
    });
  } finally {
    if (other) other.kill();
    await call("cancel_all_transfers", {}).catch(() => {});
    if (settings) await call("update_settings", { settings }).catch(() => {});
    server.stop();
  }
}
