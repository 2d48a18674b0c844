// Typing with real keys (xdotool, 60 ms a key) into the connection editor and clicking the next
// control straight after, without waiting for the page, while six busy loops share the program's
// two cores with it: every text ends whole in the field it was typed into, none of it in the
// control the click went to (a menu's type-ahead, the next field).
import { spawn, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { dialogFields, pageDriver } from "../../page.mjs";
import { descendants, programOf } from "../../webdriver.mjs";

// Its busy loops would slow the journeys of the other lanes: it runs when they have ended.
export const lane = "alone";

const cpusOf = (pid) => /^Cpus_allowed_list:\s*(.*)$/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1];
const setCpus = (pid, list) => spawnSync("taskset", ["-a", "-p", "-c", list, String(pid)], { stdio: "ignore" }).status === 0;

// Runs FN with the program and its helper processes on two of its cores and six busy loops on
// the same two (two loops on a machine of two cores); their cores are given back afterwards.
async function onBusyCores(h, fn) {
  const program = programOf({ pid: h.driverPid });
  h.expect(program, "the program's process was not found");
  const first = cpusOf(program).split(",").flatMap((part) => {
    const [a, b = a] = part.split("-").map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
  const cores = first.slice(0, 2).join(",");
  const pids = [program, ...descendants(program)];
  const before = new Map(pids.map((p) => [p, cpusOf(p)]));
  for (const p of pids) setCpus(p, cores);
  // Where those two cores are all the machine has, six loops starve the display server and the
  // typing tool too (a key press took over 20 s in a two-core run): one loop a core loads them.
  const count = availableParallelism() > 2 ? 6 : 2;
  const loops = Array.from({ length: count }, () => spawn("taskset", ["-c", cores, "sh", "-c", "while :; do :; done"], { stdio: "ignore" }));
  try {
    return await fn();
  } finally {
    for (const l of loops) l.kill("SIGKILL");
    for (const [p, list] of before) setCpus(p, list);
  }
}

export default async function realInputClickAfterTyping(h) {
  const { journey, expect, x } = h;
  const { waitFor } = pageDriver(h, { tries: 600 });

  const { DIALOG, field, values, openNewConnection, closeDiscarding } = dialogFields(h);
  const middle = (r) => [r.x + r.width / 2, r.y + r.height / 2];
  const typeSlowly = (text) => x.run("type", "--delay", 60, text);
  // What the fields hold once they hold what was typed, or after 60 s.
  const settle = (labels, expected) => x.until(() => values(labels), (v) => JSON.stringify(v) === JSON.stringify(expected), 60000);

  await journey("real input: text typed just before a click stays whole in its field with the program's cores busy", async () => {
    await openNewConnection(waitFor);

    // The editor is closed (its changes discarded) however this ends, so that a failure here
    // does not leave it open over the next journey.
    let closed = false;
    try {
      const name = "Loaded typing";
      const service = await x.steadyRect(...field("Service"));
      const named = await onBusyCores(h, async () => {
        typeSlowly(name);
        await x.clickAt(...middle(service));
        await waitFor(`return !!document.querySelector('[role="listbox"]');`, "the service choices");
        return settle(["Name"], [name]);
      });
      expect(named[0] === name, `the Name field holds ${JSON.stringify(named[0])} after a click on Service`);

      await x.click(`return [...document.querySelectorAll('[role="listbox"] [role="option"]')].find((o) => o.textContent.trim() === "Other S3-compatible");`, [], "Other S3-compatible");
      await waitFor(`return !document.querySelector('[role="listbox"]') && [...document.querySelectorAll('${DIALOG} label')].some((l) => l.textContent.trim() === "Endpoint URL");`, "the endpoint field");

      const endpoint = "http://127.0.0.1:9000/typed-before-a-click";
      const keyId = "AKIATYPEDBEFOREACLICK";
      const secret = "secret/typed+before/the-next-click";
      const labels = ["Endpoint URL", "Access key ID", "Secret access key"];
      const rects = [];
      for (const l of labels) rects.push(await x.steadyRect(...field(l)));
      const typed = await onBusyCores(h, async () => {
        await x.clickAt(...middle(rects[0]));
        x.key("ctrl+a");
        typeSlowly(endpoint);
        await x.clickAt(...middle(rects[1]));
        typeSlowly(keyId);
        await x.clickAt(...middle(rects[2]));
        typeSlowly(secret);
        return settle(labels, [endpoint, keyId, secret]);
      });
      expect(JSON.stringify(typed) === JSON.stringify([endpoint, keyId, secret]), `the fields hold ${JSON.stringify(typed)}`);
      const all = await values(["Name", ...labels]);
      expect(JSON.stringify(all) === JSON.stringify([name, endpoint, keyId, secret]), `the fields at the end: ${JSON.stringify(all)}`);
    } finally {
      closed = await closeDiscarding();
    }
    expect(closed, "the editor stayed open");
  });
}
