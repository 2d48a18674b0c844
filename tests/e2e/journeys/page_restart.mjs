// The window's web process ended from outside, as the out-of-memory killer ends it: the page comes
// back by itself and says that it was restarted; ends in a row stop at the program's own plain
// page instead of loading the page for ever.
import { descendants, statOf } from "../webdriver.mjs";
import { pageDriver } from "../page.mjs";

export default async function pageRestart(h) {
  const { journey, expect, sleep, wd } = h;
  const { waitFor } = pageDriver(h, { tries: 300 });
  // The window's web process: the one below the driver (in its sandbox, where there is one).
  const webProcess = () => descendants(h.driverPid).find((pid) => {
    try {
      return statOf(pid).comm.startsWith("WebKitWebProc");
    } catch {
      return false;
    }
  });
  const killWebProcess = () => {
    const pid = webProcess();
    expect(pid, "no web process below the driver");
    process.kill(pid, "SIGKILL");
    return pid;
  };
  // Waits until a web process other than `old` runs.
  const anotherWebProcess = async (old) => {
    for (let i = 0; i < 300; i++) {
      const pid = webProcess();
      if (pid && pid !== old) return pid;
      await sleep(100);
    }
    throw new Error("no new web process started");
  };
  const restartToast = () => waitFor(`
    const t = [...document.querySelectorAll("[data-sonner-toast]")].map((e) => e.textContent).join(" | ");
    return t.includes("The window was restarted") && document.querySelector('nav[aria-label="Sidebar"]') ? t : null;`,
    "the notice that the window was restarted");

  await journey("a web process that ends brings the page back, which says it was restarted and why, and answers again", async () => {
    const killed = killWebProcess();
    await anotherWebProcess(killed);
    const toast = await restartToast();
    expect(toast.includes("stopped unexpectedly"), `the notice: ${toast}`);
    const search = await waitFor("return [location.search || 'none'];", "the page's address");
    expect(search[0] === "none", `the address still carries the mark: ${search[0]}`);
    const settings = await h.call("get_settings", {});
    expect(settings && typeof settings === "object", "the page does not answer through the bridge");
  });

  await journey("a web process that ends again and again stops at the program's own page instead of loading for ever", async () => {
    // One restart is spent already by the journey before (when it ran); the bound is three within
    // two minutes, so at most three more ends bring the page back.
    let stopped = null;
    for (let i = 0; i < 4 && !stopped; i++) {
      const killed = killWebProcess();
      await anotherWebProcess(killed);
      const shown = await waitFor(`
        if (location.href.endsWith("/.shell/page-stopped")) return { stopped: document.body.innerText };
        const t = [...document.querySelectorAll("[data-sonner-toast]")].map((e) => e.textContent).join(" | ");
        return t.includes("The window was restarted") ? { restarted: true } : null;`, "the page back or the stopped page");
      if (shown.stopped) stopped = shown.stopped;
    }
    expect(stopped, "the page was loaded again after every end");
    expect(stopped.includes("window stopped") && stopped.includes("not loaded again"), `the stopped page: ${stopped}`);
    // It stays there: nothing loads the page again by itself.
    await sleep(2000);
    const still = await waitFor("return [location.href];", "the page's address");
    expect(still[0].endsWith("/.shell/page-stopped"), `the stopped page was left for ${still[0]}`);
  });

  // The shell counts restarts for the life of the program: the next journeys start a fresh one.
  await wd("DELETE", `/session/${h.session}`).catch(() => {});
  h.session = undefined;
  await sleep(1000);
  h.session = await h.newSession();
}
