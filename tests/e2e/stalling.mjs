// A scripted S3 server on loopback (tests/tools/scripted_server.py) on which every upload stalls,
// so a transfer started against it stays active until it is cancelled.
import { unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startScriptedServer } from "../tools/scripted_server.mjs";

// Starts the server (its port written to NAME.port in the harness's work folder); answers its
// endpoint and stop(). RULES (scripted-server rules) answer before the stall.
export async function startStallingServer(h, name, rules = []) {
  const { port, stop } = await startScriptedServer(join(h.work, `${name}.port`));
  try {
    const endpoint = `http://127.0.0.1:${port}`;
    const loaded = await fetch(`${endpoint}/__control/script`, {
      method: "PUT",
      body: JSON.stringify({ rules: [{ method: "HEAD", response: { status: 404 } }, ...rules], default: { action: "stall" } }),
    });
    if (!loaded.ok) throw new Error(`the scripted server refused its script: ${loaded.status}`);
    return { endpoint, stop };
  } catch (e) {
    stop();
    throw e;
  }
}

// A connection NAME to the server at ENDPOINT (one attempt per request, so nothing is retried),
// made through the program's own commands; answers the profile.
export function connectToStalling(h, endpoint, name, keys) {
  return h.call("create_profile", {
    input: { name, region: "us-east-1", endpoint, auth: { type: "static" }, pathStyle: true,
             options: { allowInsecureHttp: true, maxAttempts: 1 } },
    credentials: keys,
  });
}

// Uploads one small file FILE_NAME (written to the harness's work folder and picked through the
// scripted dialogs) to bucket "bk" of the profile: on the stalling server it stays running.
export async function startStalledUpload(h, profileId, fileName) {
  const dialogs = h.env.OSTREL_AUTOMATION_DIALOGS;
  const file = join(h.work, fileName);
  writeFileSync(file, "stalled upload");
  writeFileSync(dialogs, JSON.stringify({ pickFiles: [file] }));
  const picked = await h.call("pick_upload_files", {});
  unlinkSync(dialogs);
  await h.call("enqueue_uploads", { profileId, bucket: "bk", prefix: "", paths: picked, conflict: "overwrite" });
}
