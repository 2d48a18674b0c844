// Ending the program without the page's say while a download and a multipart upload run: a
// termination signal (a logout's SIGHUP, SIGTERM, SIGINT) or a close of the shell's own stopped
// page. The program ends as "Cancel transfers and quit" does, with the upload aborted on the
// server and no partial file left in the download folder, within the quit's bound; a second signal
// while that end waits ends the program at once.
import { mkdirSync, readdirSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startScriptedServer } from "../../tools/scripted_server.mjs";
import { startOwnProgram } from "../own_program.mjs";
import { descendants, statOf } from "../webdriver.mjs";

const kBig = 4 * 1024 * 1024;

export default async function signalEnd(h) {
  const { journey, expect, sleep } = h;

  // A program of its own with both transfers running against a scripted server: the download
  // stalls after its first bytes, every upload part stalls; the abort answers (or, with
  // `stallAbort`, never does). Runs `body` with what it needs, then stops everything.
  const withRunningTransfers = async (name, { stallAbort = false } = {}, body) => {
    const work = join(h.work, `signal-end-${name}`);
    mkdirSync(work, { recursive: true });
    const { port, stop: stopServer } = await startScriptedServer(join(work, "server.port"));
    const endpoint = `http://127.0.0.1:${port}`;
    const dialogs = join(work, "dialogs.json");
    let program = null;
    try {
      const script = {
        rules: [
          { method: "GET", path: "/bk/big.bin",
            response: { status: 200, headers: { ETag: '"b1g"', "Content-Type": "application/octet-stream" },
                        body_repeat: ["x", kBig], stall_after: 65536 } },
          { method: "POST", path: "/bk/up.bin", query: { uploads: null },
            response: { status: 200, headers: { "Content-Type": "application/xml" },
                        body: "<InitiateMultipartUploadResult><Bucket>bk</Bucket><Key>up.bin</Key><UploadId>UP1</UploadId></InitiateMultipartUploadResult>" } },
          { method: "DELETE", path: "/bk/up.bin", query: { uploadId: "UP1" },
            response: stallAbort ? { action: "stall" } : { status: 204 } },
          { method: "HEAD", response: { status: 404 } },
        ],
        default: { action: "stall" },
      };
      const loaded = await fetch(`${endpoint}/__control/script`, { method: "PUT", body: JSON.stringify(script) });
      expect(loaded.ok, `the scripted server refused its script: ${loaded.status}`);

      program = await startOwnProgram(h, work, {
        OSTREL_AUTOMATION_DIALOGS: dialogs,
        AWS_ACCESS_KEY_ID: "AKIDSIGNALEND0000000",
        AWS_SECRET_ACCESS_KEY: "signal-secret",
      });
      const { call } = program;
      const p = await call("create_profile", {
        input: { name: "Signal end", region: "us-east-1", endpoint, auth: { type: "environment" }, pathStyle: true,
                 options: { allowInsecureHttp: true, maxAttempts: 1 } },
      });
      const folder = join(work, "downloads");
      mkdirSync(folder, { recursive: true });
      writeFileSync(dialogs, JSON.stringify({ pickFolder: folder }));
      const dest = await call("pick_download_folder", { makeDefault: false });
      await call("enqueue_downloads", { profileId: p.id, bucket: "bk", items: [{ key: "big.bin", size: kBig }], destDir: dest, conflict: "overwrite" });
      // Above the smallest multipart threshold (5 MiB), in parts of 5 MiB: a sparse file.
      const settings = await call("get_settings", {});
      await call("update_settings", { settings: { ...settings, transfers: { ...settings.transfers, multipartThresholdMib: 5, partSizeMib: 5 } } });
      const file = join(work, "up.bin");
      writeFileSync(file, "");
      truncateSync(file, 6 * 1024 * 1024);
      writeFileSync(dialogs, JSON.stringify({ pickFiles: [file] }));
      const picked = await call("pick_upload_files", {});
      await call("enqueue_uploads", { profileId: p.id, bucket: "bk", prefix: "", paths: picked, conflict: "overwrite" });

      const log = async () => (await fetch(`${endpoint}/__control/log`)).json();
      const partials = () => readdirSync(folder).filter((f) => f.endsWith(".ostrel-partial"));
      // The log holds the parts' bodies: read while waiting only once the download runs.
      let ready = false;
      for (let i = 0; i < 100 && !ready; i++) {
        ready = partials().length === 1 && (await log()).some((e) => e.method === "PUT" && /partNumber=/.test(e.query || ""));
        if (!ready) await sleep(partials().length === 1 ? 300 : 100);
      }
      expect(ready, `the transfers did not both run: ${JSON.stringify(partials())} ${JSON.stringify(await log())}`);

      // Once the end has begun: the program ended within the bound with status 0, the upload
      // aborted and no partial file left.
      const endedInOrder = async (what, started) => {
        const ended = await Promise.race([program.ended, sleep(20000).then(() => null)]);
        expect(ended !== null, `the program did not end within 20 s of ${what}`);
        console.log(`     ${what}: ended in ${Date.now() - started} ms (${JSON.stringify(ended)})`);
        expect(ended.code === 0, `the program's end: ${JSON.stringify(ended)}`);
        expect(partials().length === 0, `partial files left: ${JSON.stringify(readdirSync(folder))}`);
        const aborts = (await log()).filter((e) => e.method === "DELETE" && /uploadId=UP1/.test(e.query || ""));
        expect(aborts.length === 1, `aborts of the open upload: ${aborts.length}`);
      };
      await body({ program, endedInOrder });
    } finally {
      if (program) await program.stop();
      stopServer();
    }
  };

  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    await journey(`${signal} cancels the running transfers and ends the program: the upload aborted, no partial file`, () =>
      withRunningTransfers(signal.toLowerCase(), {}, async ({ program, endedInOrder }) => {
        const pid = program.pid();
        expect(pid, "no program below the bus runner");
        const started = Date.now();
        process.kill(pid, signal);
        await endedInOrder(signal, started);
      }));
  }

  await journey("a second signal while the end waits for the transfers ends the program at once", () =>
    withRunningTransfers("second", { stallAbort: true }, async ({ program }) => {
      const pid = program.pid();
      expect(pid, "no program below the bus runner");
      process.kill(pid, "SIGTERM");
      await sleep(1500);
      expect(program.pid() === pid, "the first signal alone ended the program while the abort still waited");
      const second = Date.now();
      process.kill(pid, "SIGTERM");
      const gone = await Promise.race([program.ended.then(() => true), sleep(3000).then(() => false)]);
      expect(gone, `the second signal did not end the program at once (${Date.now() - second} ms)`);
    }));

  await journey("closing the shell's own stopped page cancels the running transfers before the program ends", () =>
    withRunningTransfers("stopped-page", {}, async ({ program, endedInOrder }) => {
      const webProcess = () => descendants(program.root).find((pid) => {
        try {
          return statOf(pid).comm.startsWith("WebKitWebProc");
        } catch {
          return false;
        }
      });
      // Four ends of the web process within two minutes: the fourth stops at the shell's page.
      // Each end waits for the page of the one before to be back.
      for (let i = 0; i < 4; i++) {
        const old = webProcess();
        expect(old, `no web process below the program before end ${i + 1}`);
        process.kill(old, "SIGKILL");
        let next = null;
        for (let k = 0; k < 600 && !next; k++) {
          const pid = webProcess();
          if (pid && pid !== old) next = pid;
          else await sleep(100);
        }
        expect(next, `no new web process started after end ${i + 1}`);
        if (i === 3) break;
        let back = false;
        for (let k = 0; k < 300 && !back; k++) {
          back = await program.exec("return document.readyState === 'complete' && !!window.ostrelBridge;").catch(() => false);
          if (!back) await sleep(200);
        }
        expect(back, `the page did not come back after end ${i + 1}`);
      }
      let stopped = false;
      for (let i = 0; i < 300 && !stopped; i++) {
        stopped = await program.exec(`return !document.getElementById("root") && !!document.body &&
          document.body.innerText.includes("window stopped");`).catch(() => false);
        if (!stopped) await sleep(100);
      }
      expect(stopped, "the shell's stopped page did not come");
      const started = Date.now();
      await program.closeWindow();
      await endedInOrder("the close of the stopped page", started);
    }));
}
