// A folder of 10,000 objects for the window benchmarks, served by the scripted server (the test
// server would take minutes to take them), and the page's selectors for its listing.
import { spawn, spawnSync } from "node:child_process";
import { closeSync, existsSync, openSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";

const here = dirname(fileURLToPath(import.meta.url));

export const manyKeys = 10000;
export const manyButton = `[...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Many objects"))`;
export const manyGrid = `[role="grid"][aria-label^="Contents of many"]`;
export const lastKey = `${String(manyKeys - 1).padStart(6, "0")}.bin`;

// Starts the server in WORK; `profile` is the create_profile argument of a connection to it, and
// `stop` ends the server.
export async function startManyObjects(work) {
  const listing = openSync(join(work, "many.json"), "w");
  spawnSync("python3", [join(here, "list_pages.py"), "many", "", String(manyKeys)], { stdio: ["ignore", listing, "inherit"] });
  closeSync(listing);
  const server = spawn(
    "python3",
    [join(here, "..", "tests", "tools", "scripted_server.py"), "--port-file", join(work, "many.port"), "--script", join(work, "many.json")],
    { stdio: ["ignore", "ignore", "inherit"] },
  );
  for (let i = 0; i < 100 && !existsSync(join(work, "many.port")); i++) await sleep(100);
  const port = readFileSync(join(work, "many.port"), "utf8").trim();
  const profile = {
    input: {
      name: "Many objects", region: "us-east-1", endpoint: `http://127.0.0.1:${port}`, auth: { type: "static" },
      pathStyle: true, options: { allowInsecureHttp: true }, defaultBucket: "many", defaultPrefix: null, groupId: null, color: null,
    },
    credentials: { accessKeyId: "AKIDMANYOBJECTS", secretAccessKey: "many-objects-secret" },
  };
  return { profile, stop: () => server.kill() };
}
