// Paging of large folders on the scripted server: the grid loads further pages as its own box
// scrolls, stops at the tiles it draws, the footer says Loading… while another folder loads, and a
// next page that fails shows its error view with a "Try again" that loads it.
import { connectionButton, contents, failOnce, footerUntil, keyOf, openListing, pageError, pageRules, tryAgain, waitFor as waitForIn } from "../listing.mjs";

export default async function paging(h) {
  const { journey, expect, exec, sleep } = h;
  const session = () => h.session;
  const waitFor = (script, what, args) => waitForIn(h, script, what, args);
  const click = (script, what, args = []) => waitFor(`const el = (() => { ${script} })(); if (!el) return null; el.click(); return true;`, what, args);
  const view = (label) => click(`return document.querySelector('[role="toolbar"][aria-label="Toolbar"] button[aria-label="${label}"]');`, label);
  const scrollToEnd = (bucket) => exec(session(), `const s = document.querySelector('${contents(bucket)} .overflow-y-auto'); if (!s) return false; s.scrollTop = s.scrollHeight; return true;`);
  const tiles = (bucket) => exec(session(), `return document.querySelectorAll('${contents(bucket)} [data-key]').length;`);
  const footer = (pattern, what) => footerUntil(h, pattern, what);
  const open = async (name) => {
    await click(connectionButton, `the connection ${name}`, [name]);
  };

  const small = await openListing(h, { name: "Paging 1,500", bucket: "pg1500", keys: 1500 });
  try {
    await journey("the grid of a folder of 1,500 objects loads its second page when its own box is scrolled to the end", async () => {
      await open("Paging 1,500");
      await view("Grid view");
      await footer("^0 folders, 1,?000 objects loaded · more available$", "the first page in the grid");
      expect((await tiles("pg1500")) === 1000, `tiles of the first page: ${await tiles("pg1500")}`);
      expect((await small.asked("p1")) === 0, "the second page was asked before the grid was scrolled");
      await scrollToEnd("pg1500");
      await footer("^0 folders, 1,?500 objects$", "the second page in the grid");
      await waitFor(`return !!document.querySelector('${contents("pg1500")} [data-key="${keyOf(1499)}"]');`, "the last tile");
      expect((await small.asked("p1")) === 1, `second page asked ${await small.asked("p1")} times`);
    });
  } finally {
    await small.close();
  }

  const big = await openListing(h, { name: "Paging 5,000", bucket: "pg5000", keys: 5000 });
  try {
    await journey("the grid pages up to its 3,000 tiles and shows its note; the list view loads the rest", async () => {
      await open("Paging 5,000");
      await view("Grid view");
      await footer("^0 folders, 1,?000 objects loaded", "the first page in the grid");
      const note = `return [...document.querySelectorAll('${contents("pg5000")} p')].map((p) => p.textContent).find((t) => t.startsWith("Showing the first")) || null;`;
      for (let i = 0; i < 40 && !(await exec(session(), note)); i++) {
        await scrollToEnd("pg5000");
        await sleep(150);
      }
      const shown = await waitFor(note, "the grid's note");
      // 4,000 of the folder's 5,000 are loaded: the note says so.
      expect(/^Showing the first 3,?000 items\. Switch to list view to see all 4,?000 loaded\.$/.test(shown), `note: ${shown}`);
      await footer("^0 folders, 4,?000 objects loaded · more available$", "four pages loaded");
      expect((await tiles("pg5000")) === 3000, `tiles drawn: ${await tiles("pg5000")}`);
      await scrollToEnd("pg5000");
      await sleep(300);
      expect((await big.asked("p4")) === 0, "the grid asked for a page beyond its tiles");

      await view("List view");
      for (let i = 0; i < 40 && (await big.asked("p4")) === 0; i++) {
        await scrollToEnd("pg5000");
        await sleep(150);
      }
      await footer("^0 folders, 5,?000 objects$", "the last page in the list view");
    });
  } finally {
    await big.close();
  }

  // The bucket's root answers 4 s late; its folder sub/ at once.
  const slow = await openListing(h, { name: "Paging folder change", bucket: "pgload", keys: 5, delay: 4, defaultPrefix: "sub/", first: pageRules("pgload", "sub/", 3) });
  try {
    await journey("while another folder loads, the footer says Loading… and the rows of the folder left stay until it answers", async () => {
      await open("Paging folder change");
      await view("List view");
      await footer("^0 folders, 3 objects$", "the folder sub/");
      await click(`return [...document.querySelectorAll('nav[aria-label="Breadcrumb"] button')].find((b) => b.textContent.trim() === "pgload");`, "the bucket in the breadcrumb");
      await footer("^Loading…$", "Loading… while the root loads");
      const kept = await exec(session(), `return !!document.querySelector('[role="grid"] [data-key="sub/${keyOf(0)}"]');`);
      expect(kept, "the rows of sub/ left the screen while the root loaded");
      await footer("^0 folders, 5 objects$", "the root's counts");
    });
  } finally {
    await slow.close();
  }

  const failing = await openListing(h, { name: "Paging failure", bucket: "pgfail", keys: 1500, first: [failOnce("pgfail", "p1")] });
  try {
    await journey("a next page that fails shows the error view after the loaded rows, is not asked again, and Try again loads it", async () => {
      await open("Paging failure");
      await view("List view");
      await footer("^0 folders, 1,?000 objects loaded · more available$", "the first page");
      await scrollToEnd("pgfail");
      const err = await waitFor(pageError("pgfail"), "the error view of the second page");
      expect(err.title === "Can't reach the storage service", `error view: ${JSON.stringify(err)}`);
      await footer("^0 folders, 1,?000 objects loaded · more available$", "the first page's counts kept");
      const rows = await exec(session(), `return document.querySelectorAll('${contents("pgfail")} [role="row"][aria-selected]').length;`);
      expect(rows > 0, "the loaded rows left the screen");
      await sleep(300);
      expect((await failing.asked("p1")) === 1, `the failed page was asked ${await failing.asked("p1")} times`);
      await click(tryAgain("pgfail"), "Try again");
      await footer("^0 folders, 1,?500 objects$", "the second page after Try again");
      expect(!(await exec(session(), pageError("pgfail"))), "the error view stayed");
      expect((await failing.asked("p1")) === 2, `the failed page was asked ${await failing.asked("p1")} times`);
    });
  } finally {
    await failing.close();
    await exec(session(), "location.reload(); return true;").catch(() => {});
  }
}
