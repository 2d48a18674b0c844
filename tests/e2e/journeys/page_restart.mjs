// The window's web process ended from outside, as the out-of-memory killer ends it: the page comes
// back by itself and says that it was restarted; ends in a row stop at the program's own plain
// page instead of loading the page for ever.
//
// WebDriver drops a session whose page's process ended, and a new session of the shared driver
// starts a new program. So these journeys start a program of their own (on a private session bus,
// so it is not handed over to the shared one) and a driver attached to it through its inspector
// server: after each end a new session reads the same program's page.
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { startOwnProgram } from "../own_program.mjs";
import { descendants, statOf } from "../webdriver.mjs";

export default async function pageRestart(h) {
  const { journey, expect, sleep } = h;
  const work = mkdtempSync(join(h.work, "page-restart-"));
  const program = await startOwnProgram(h, work);
  // Answers the script's first truthy answer, in a new session whenever the old one went.
  const waitFor = async (script, what, tries = 300) => {
    for (let i = 0; i < tries; i++) {
      const v = await program.exec(script).catch(() => null);
      if (v) return v;
      await sleep(100);
    }
    throw new Error(`timed out: ${what}`);
  };
  const webProcess = () => descendants(program.root).find((pid) => {
    try {
      return statOf(pid).comm.startsWith("WebKitWebProc");
    } catch {
      return false;
    }
  });
  // Ends the page's web process; answers once another one runs.
  const endWebProcess = async () => {
    const old = webProcess();
    expect(old, "no web process below the program");
    process.kill(old, "SIGKILL");
    for (let i = 0; i < 300; i++) {
      const pid = webProcess();
      if (pid && pid !== old) return;
      await sleep(100);
    }
    throw new Error("no new web process started");
  };
  // The program's own page is shown from memory (its address reads about:blank in the page).
  const stoppedPage = `const stoppedPage = () => !document.getElementById("root") &&
    !!document.body && document.body.innerText.includes("window stopped");`;
  const shown = stoppedPage + `
    if (stoppedPage()) return { stopped: document.body.innerText };
    const t = [...document.querySelectorAll("[data-sonner-toast]")].map((e) => e.textContent).join(" | ");
    return t.includes("The window was restarted") && document.querySelector('nav[aria-label="Sidebar"]')
      ? { restarted: t, search: location.search } : null;`;

  try {

    await journey("a web process that ends brings the page back, which says it was restarted and why, and answers again", async () => {
      await endWebProcess();
      const seen = await waitFor(shown, "the page back with its notice");
      expect(seen.restarted && seen.restarted.includes("stopped unexpectedly"), `the page after the end: ${JSON.stringify(seen)}`);
      expect(seen.search === "", `the address still carries the mark: ${seen.search}`);
      const answer = await program.call("get_settings", {}).catch(() => null);
      expect(!!answer && typeof answer === "object", "the page does not answer through the bridge");
    });

    await journey("a web process that ends again and again stops at the program's own page instead of loading for ever", async () => {
      // Three ends within two minutes are loaded again (one was spent above), the next is not.
      let stopped = null;
      for (let i = 0; i < 2 && !stopped; i++) {
        await endWebProcess();
        const seen = await waitFor(shown, "the page back or the stopped page");
        if (seen.stopped) stopped = seen.stopped;
      }
      expect(stopped === null, `the stopped page came before the bound: ${stopped}`);
      await endWebProcess();
      const seen = await waitFor(`${stoppedPage} return stoppedPage() ? document.body.innerText : null;`,
        "the program's own page");
      expect(seen.includes("window stopped") && seen.includes("not loaded again"), `the stopped page: ${seen}`);
      // It stays there: nothing loads the page again by itself.
      await sleep(2000);
      const still = await waitFor(`${stoppedPage} return [stoppedPage()];`, "the page");
      expect(still[0], "the stopped page was left");
    });
  } finally {
    await program.stop();
  }
}
