// A folder of 10,000 objects for the window benchmarks, served by the scripted server (the test
// server would take minutes to take them), and the page's selectors for its listing.
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startScriptedServer } from "../tests/tools/scripted_server.mjs";

const here = dirname(fileURLToPath(import.meta.url));

export const manyKeys = 10000;
export const manyButton = `[...document.querySelectorAll('nav[aria-label="Sidebar"] button')].find((b) => b.textContent.includes("Many objects"))`;
export const manyGrid = `[role="grid"][aria-label^="Contents of many"]`;
export const lastKey = `${String(manyKeys - 1).padStart(6, "0")}.bin`;

// Starts the server in WORK; `profile` is the create_profile argument of a connection to it, and
// `stop` ends the server.
export async function startManyObjects(work) {
  return startListing(work, { name: "Many objects", bucket: "many", keys: manyKeys });
}

// The scripted server's rules answering the listing of KEYS objects under PREFIX of BUCKET in pages
// of 1,000 (keys PREFIX000000.bin, ...; tokens p1, p2, ...); each answer waits `delay` seconds.
export function pageRules(bucket, prefix, keys, delay = 0) {
  const pages = spawnSync("python3", [join(here, "list_pages.py"), bucket, prefix, String(keys)], { encoding: "utf8", maxBuffer: 1 << 30 });
  if (pages.status !== 0) throw new Error(`list_pages.py: ${pages.stderr}`);
  const rules = JSON.parse(pages.stdout).rules;
  for (const r of rules) {
    if (prefix) r.query.prefix = prefix;
    if (delay) r.response.delay = delay;
  }
  return rules;
}

// A scripted server in WORK answering the listing of KEYS objects at the root of BUCKET (as
// `pageRules`), with the rules of `first` matched before them (a failing page, another folder).
// Answers `profile` (the create_profile argument of a connection NAME to it with the connection
// `options`, opening at `defaultPrefix`), `log()` (the requests answered so far) and `stop`.
export async function startListing(work, { name, bucket, keys, first = [], delay = 0, defaultPrefix = null, options = { allowInsecureHttp: true } }) {
  const script = { rules: [...first, ...pageRules(bucket, "", keys, delay)], default: { status: 200, body: "" } };
  writeFileSync(join(work, `${bucket}.json`), JSON.stringify(script));
  const { port, stop } = await startScriptedServer(join(work, `${bucket}.port`), ["--script", join(work, `${bucket}.json`)]);
  const endpoint = `http://127.0.0.1:${port}`;
  const profile = {
    input: {
      name, region: "us-east-1", endpoint, auth: { type: "static" },
      pathStyle: true, options, defaultBucket: bucket, defaultPrefix, groupId: null, color: null,
    },
    credentials: { accessKeyId: "AKIDMANYOBJECTS", secretAccessKey: "many-objects-secret" },
  };
  const log = async () => (await fetch(`${endpoint}/__control/log`)).json();
  return { profile, log, stop };
}
