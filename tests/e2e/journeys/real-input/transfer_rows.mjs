// The transfer rows' buttons in the real window: a Cancel button focused by a real press and a
// press held down stay with their transfer while a newer upload is drawn above it, so Enter
// cancels the focused transfer and a press released over another row cancels nothing.
import { connectToStalling, startStalledUpload, startStallingServer } from "../../stalling.mjs";
import { pageDriver } from "../../page.mjs";

const PANEL = 'section[aria-label="Transfers"]';

export default async function realInputTransferRows(h) {
  const { journey, expect, exec, sleep, x, env, call } = h;
  if (!env.OSTREL_AUTOMATION_DIALOGS) {
    console.log("skip transfer row journeys (they need scripted dialogs)");
    return;
  }
  const { waitFor } = pageDriver(h, { tries: 150 });
  const server = await startStallingServer(h, "rows-server");
  // The rows of the active tab from the top, with the label of the focused element.
  const shown = () => exec(h.session, `
    const rows = [...document.querySelectorAll('${PANEL} [role="row"]')].map((r) => r.getAttribute("aria-label"));
    return { rows, focused: document.activeElement && document.activeElement.getAttribute("aria-label") };`);
  const cancelOf = (name) => [`return document.querySelector('${PANEL} [role="row"] button[aria-label="Cancel ' + arguments[0] + '"]');`, [name], `Cancel ${name}`];
  const statuses = async () => {
    const ts = await call("list_transfers", { statuses: ["running", "cancelled"], offset: 0, limit: 50 });
    return Object.fromEntries(ts.map((t) => [t.name, t.status]));
  };
  const startAbove = async (profileId, name, over) => {
    await startStalledUpload(h, profileId, name);
    return waitFor(`const rows = [...document.querySelectorAll('${PANEL} [role="row"]')].map((r) => r.getAttribute("aria-label"));
      return rows[0] === arguments[0] && rows[1] === arguments[1] ? rows : null;`, `${name} drawn above ${over}`, [name, over]);
  };
  try {
    await journey("real input: a focused Cancel and a held press stay with their transfer while a newer upload is drawn above it", async () => {
      const p = await connectToStalling(h, server.endpoint, "Rows S3", { accessKeyId: "AKIAROWS", secretAccessKey: "rows-secret" });
      await startStalledUpload(h, p.id, "first.bin");
      await x.calibrate();
      const open = await exec(h.session, `return !!document.querySelector('${PANEL} button[aria-expanded="true"]');`);
      if (!open) await x.click(`return document.querySelector('${PANEL} button[aria-expanded]');`, [], "the transfer panel's button");
      await x.click(`return [...document.querySelectorAll('${PANEL} [role="tab"]')].find((t) => t.textContent.startsWith("Active"));`, [], "the Active tab");
      await waitFor(`return document.querySelector('${PANEL} [role="row"][aria-label="first.bin"]');`, "the first upload's row");

      // A press on Cancel that slides off before the release focuses the button and clicks nothing.
      const r = await x.steadyRect(...cancelOf("first.bin"));
      const [sx, sy] = x.screen(r.x + r.width / 2, r.y + r.height / 2);
      x.run("mousemove", sx, sy, "sleep", 0.08, "mousedown", 1, "sleep", 0.1, "mousemove", sx, sy + 200, "sleep", 0.1, "mouseup", 1);
      const focused = await x.until(shown, (s) => s.focused === "Cancel first.bin");
      expect(focused.focused === "Cancel first.bin", `the focus after the press: ${JSON.stringify(focused)}`);

      await startAbove(p.id, "second.bin", "first.bin");
      const after = await shown();
      expect(after.focused === "Cancel first.bin", `the focus once second.bin is drawn above: ${JSON.stringify(after)}`);
      x.key("Return");
      const s1 = await x.until(statuses, (s) => s["first.bin"] === "cancelled");
      expect(s1["first.bin"] === "cancelled" && s1["second.bin"] === "running", `Enter on the focused Cancel: ${JSON.stringify(s1)}`);

      // A press held on Cancel second.bin while third.bin is drawn above: released where the
      // button was, over another transfer's row, it cancels nothing.
      await waitFor(`return document.querySelectorAll('${PANEL} [role="row"]').length === 1;`, "the cancelled row gone from the active tab");
      const r2 = await x.steadyRect(...cancelOf("second.bin"));
      const [tx, ty] = x.screen(r2.x + r2.width / 2, r2.y + r2.height / 2);
      x.run("mousemove", tx, ty, "sleep", 0.08, "mousedown", 1);
      try {
        await startAbove(p.id, "third.bin", "second.bin");
      } finally {
        x.run("mouseup", 1);
      }
      await sleep(1000);
      const s2 = await statuses();
      expect(s2["second.bin"] === "running" && s2["third.bin"] === "running", `after the held press: ${JSON.stringify(s2)}`);

      // A press that starts and ends on Cancel second.bin cancels it, and only it.
      await x.click(...cancelOf("second.bin"));
      const s3 = await x.until(statuses, (s) => s["second.bin"] === "cancelled");
      expect(s3["second.bin"] === "cancelled" && s3["third.bin"] === "running", `a click on Cancel second.bin: ${JSON.stringify(s3)}`);
    });
  } finally {
    await call("cancel_all_transfers", {}).catch(() => {});
    await call("clear_transfers", { includeFailed: true }).catch(() => {});
    server.stop();
  }
}
