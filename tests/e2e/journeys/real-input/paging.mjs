// Paging of large folders with a real mouse (xdotool): the wheel scrolls the grid to its end and
// the next page loads; a next page that fails shows its error view, and a real click on "Try
// again" loads it. The folders are served by the scripted server (tests/e2e/listing.mjs).
import { connectionButton, contents, failOnce, footerUntil, keyOf, openListing, pageError, tryAgain, waitFor as waitForIn } from "../../listing.mjs";

export default async function realInputPaging(h) {
  const { journey, expect, exec, sleep, x } = h;
  const session = () => h.session;
  const waitFor = (script, what, args) => waitForIn(h, script, what, args);
  const TOOLBAR = '[role="toolbar"][aria-label="Toolbar"]';
  const clickTool = (label) => x.click(`return document.querySelector('${TOOLBAR} button[aria-label="${label}"]');`, [], `the toolbar button ${label}`);
  const footer = (pattern, what) => footerUntil(h, pattern, what);
  // Turns the mouse wheel down over the listing's box, some notches at a time, until `done` (a
  // script) answers.
  const wheelUntil = async (bucket, done, what) => {
    const box = await x.rect(`return document.querySelector('${contents(bucket)} .overflow-y-auto');`, [], "the listing's box");
    const [sx, sy] = x.screen(box.x + box.width / 2, box.y + box.height / 2);
    x.run("mousemove", sx, sy);
    for (let i = 0; i < 80; i++) {
      const v = await exec(session(), done).catch(() => null);
      if (v) return v;
      x.run("click", "--repeat", 15, "--delay", 15, 5);
      await sleep(100);
    }
    throw new Error(`timed out wheeling: ${what}`);
  };
  const openInGrid = async (name) => {
    await x.calibrate();
    await x.click(connectionButton, [name], `the connection ${name}`);
    await clickTool("Grid view");
    await waitFor(`return document.querySelector('${TOOLBAR} button[aria-label="Grid view"][aria-pressed="true"]');`, "the grid view on");
  };

  const plain = await openListing(h, { name: "Wheel 1,500", bucket: "wheel1500", keys: 1500 });
  try {
    await journey("real input: the mouse wheel scrolls the grid of 1,500 objects to its end and the rest loads", async () => {
      await openInGrid("Wheel 1,500");
      await footer("^0 folders, 1,?000 objects loaded · more available$", "the first page in the grid");
      const lastTile = `return !!document.querySelector('${contents("wheel1500")} [data-key="${keyOf(1499)}"]');`;
      await wheelUntil("wheel1500", lastTile, "the last tile");
      await footer("^0 folders, 1,?500 objects$", "all 1,500 objects");
      expect((await plain.asked("p1")) === 1, `second page asked ${await plain.asked("p1")} times`);
    });
  } finally {
    await plain.close();
  }

  const failing = await openListing(h, { name: "Wheel failure", bucket: "wheelfail", keys: 1500, first: [failOnce("wheelfail", "p1")] });
  try {
    await journey("real input: a next page that fails shows its error view in the grid, and a click on Try again loads it", async () => {
      await openInGrid("Wheel failure");
      await footer("^0 folders, 1,?000 objects loaded · more available$", "the first page in the grid");
      const err = await wheelUntil("wheelfail", pageError("wheelfail"), "the error view of the second page");
      expect(err.title === "Can't reach the storage service", `error view: ${JSON.stringify(err)}`);
      expect((await failing.asked("p1")) === 1, `the failed page was asked ${await failing.asked("p1")} times`);
      await x.clicks();
      await x.click(tryAgain("wheelfail"), [], "Try again");
      const got = await x.clicks(1);
      expect(JSON.stringify(got) === '["Try again"]', `clicks that arrived ${JSON.stringify(got)}`);
      await footer("^0 folders, 1,?500 objects$", "the second page after Try again");
      expect(!(await exec(session(), pageError("wheelfail"))), "the error view stayed");
      expect((await failing.asked("p1")) === 2, `the failed page was asked ${await failing.asked("p1")} times`);
    });
  } finally {
    await failing.close();
    // The next journeys start in the list view.
    const settings = await h.call("get_settings", {});
    await h.call("update_settings", { settings: { ...settings, ui: { ...settings.ui, viewMode: "list" } } });
    await exec(session(), "location.reload(); return true;").catch(() => {});
    await sleep(300);
    await waitFor(`return document.readyState === "complete" && !!document.querySelector('nav[aria-label="Sidebar"]');`, "the page after the reload");
  }
}
