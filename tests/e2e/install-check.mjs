// Starts an installed program (argv[2]) in a private environment, on the session bus it runs
// under, and asks it one command through its page: prints the answer of app_info as JSON.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { privateEnv, startDriver } from "./webdriver.mjs";

const binary = process.argv[2];
const work = mkdtempSync(join(tmpdir(), "ostrel-installed-"));
// The build tree is nowhere on the program's search paths: it runs from its own folder.
const env = privateEnv(work, { PATH: "/usr/bin:/bin" });
const { call, newSession, stop } = await startDriver(env);
let status = 1;
try {
  const id = await newSession(binary, 300);
  const info = await call(id, "app_info", {});
  console.log(JSON.stringify(info));
  status = 0;
} catch (e) {
  console.error(`the installed program did not answer: ${e.message}`);
} finally {
  await stop();
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
