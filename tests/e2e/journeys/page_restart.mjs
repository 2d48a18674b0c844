// The window's web process ended from outside, as the out-of-memory killer ends it: the page comes
// back by itself and says that it was restarted; ends in a row stop at the program's own plain
// page instead of loading the page for ever.
//
// WebDriver drops a session whose page's process ended, and a new session of the shared driver
// starts a new program. So these journeys start a program of their own (on a private session bus,
// so it is not handed over to the shared one) and a driver attached to it through its inspector
// server: after each end a new session reads the same program's page.
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { descendants, privateEnv, statOf } from "../webdriver.mjs";

export default async function pageRestart(h) {
  const { journey, expect, sleep } = h;
  const work = mkdtempSync(join(h.work, "page-restart-"));
  const env = privateEnv(work);
  const inspector = 21000 + Math.floor(Math.random() * 2000);
  const port = 23000 + Math.floor(Math.random() * 2000);
  const program = spawn("dbus-run-session", ["--", h.binary, "--automation"],
    { env: { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` }, stdio: ["ignore", "ignore", "inherit"] });
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, `--target=127.0.0.1:${inspector}`, "--replace-on-new-session"],
    { env, stdio: ["ignore", "ignore", "inherit"] });
  const wd = async (method, path, body) => {
    const res = await fetch(`http://127.0.0.1:${port}${path}`, {
      method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  let session;
  const attach = async () => {
    for (let i = 0; i < 300; i++) {
      try {
        session = (await wd("POST", "/session", { capabilities: {} })).sessionId;
        return;
      } catch {
        await sleep(200);
      }
    }
    throw new Error("no session of the program's page");
  };
  // Answers the script's first truthy answer, attaching a new session whenever the old one went.
  const waitFor = async (script, what, tries = 300) => {
    for (let i = 0; i < tries; i++) {
      const v = await wd("POST", `/session/${session}/execute/sync`, { script, args: [] }).catch(async () => {
        await attach().catch(() => {});
        return null;
      });
      if (v) return v;
      await sleep(100);
    }
    throw new Error(`timed out: ${what}`);
  };
  const webProcess = () => descendants(program.pid).find((pid) => {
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
    await attach();
    await waitFor("return document.readyState === 'complete' && !!window.ostrelBridge;", "the page to load");

    await journey("a web process that ends brings the page back, which says it was restarted and why, and answers again", async () => {
      await endWebProcess();
      const seen = await waitFor(shown, "the page back with its notice");
      expect(seen.restarted && seen.restarted.includes("stopped unexpectedly"), `the page after the end: ${JSON.stringify(seen)}`);
      expect(seen.search === "", `the address still carries the mark: ${seen.search}`);
      const answer = await wd("POST", `/session/${session}/execute/async`, {
        script: "const done = arguments[0]; window.ostrelBridge.invoke('get_settings', {}).then((s) => done(!!s && typeof s === 'object'), () => done(false));",
        args: [],
      });
      expect(answer === true, "the page does not answer through the bridge");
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
    driver.kill("SIGTERM");
    const gone = new Promise((r) => program.once("exit", r));
    const pid = descendants(program.pid).find((p) => {
      try {
        return statOf(p).comm.startsWith("ostrel");
      } catch {
        return false;
      }
    });
    if (pid) process.kill(pid, "SIGTERM");
    await Promise.race([gone, sleep(10000)]);
    if (program.exitCode === null) program.kill("SIGKILL");
  }
}
