// Transfers through the real window: a folder picked with the scripted folder chooser is
// uploaded, followed on "ostrel://transfers" to its end, checked for conflicts on both sides and
// downloaded back into a picked download folder, byte for byte.
import { mkdirSync, readFileSync, unlinkSync, writeFileSync, existsSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { join } from "node:path";

export default async function transferJourneys(h) {
  const { journey, expect, call, env, work, services, sleep } = h;
  const dialogs = env.OSTREL_AUTOMATION_DIALOGS;
  if (!services || !dialogs) {
    console.log("skip transfer journeys (they need the S3 test server and scripted dialogs)");
    return;
  }
  const answer = (answers) => writeFileSync(dialogs, JSON.stringify(answers));

  // Every transfer event from now on, kept in the page; views by id with their last status.
  const listen = () => h.execAsync(h.session, `
    window.__transferEvents = { views: {}, summary: null, notices: [] };
    window.__unlistenTransfers = await window.ostrelBridge.listen("ostrel://transfers", (e) => {
      for (const v of e.changed) window.__transferEvents.views[v.id] = v;
      window.__transferEvents.summary = e.summary;
      window.__transferEvents.notices.push(...e.notices);
    });
    return true;`);
  const seen = async () => (await h.execAsync(h.session, "return window.__transferEvents;")).ok;
  // Waits until the batch has `count` finished views and nothing is pending; answers its views.
  const settle = async (batchId, count) => {
    for (let i = 0; i < 600; i++) {
      const s = await seen();
      const views = Object.values(s.views).filter((v) => v.batchId === batchId);
      const finished = views.filter((v) => ["completed", "failed", "cancelled", "skipped"].includes(v.status));
      const sum = s.summary;
      if (finished.length >= count && sum && sum.queued === 0 && sum.running === 0 && sum.planning === 0) {
        return { views, notices: s.notices.filter((n) => n.batchId === batchId) };
      }
      await sleep(100);
    }
    const s = await seen();
    throw new Error(`batch ${batchId} did not settle: ${JSON.stringify(s.summary)}`);
  };

  await journey("a folder goes up and comes back through the transfer commands, byte for byte", async () => {
    const s3 = {
      endpoint: process.env.S3_TEST_ENDPOINT,
      region: process.env.S3_TEST_REGION || "us-east-1",
      key: process.env.S3_TEST_ACCESS_KEY,
      secret: process.env.S3_TEST_SECRET_KEY,
      bucket: `transfers-${Date.now().toString(36)}-${Math.floor(Math.random() * 1e6)}`,
    };
    const p = await call("create_profile", {
      input: { name: "Transfers S3", region: s3.region, endpoint: s3.endpoint, auth: { type: "static" },
               pathStyle: true, options: { allowInsecureHttp: true } },
      credentials: { accessKeyId: s3.key, secretAccessKey: s3.secret },
    });
    await call("create_bucket", { profileId: p.id, name: s3.bucket });

    const album = join(work, "album");
    const files = { "a.bin": randomBytes(300 * 1024), "sub/b.txt": Buffer.from("second file\n"), "sub/deep/c.dat": randomBytes(4097) };
    for (const [rel, bytes] of Object.entries(files)) {
      mkdirSync(join(album, rel, ".."), { recursive: true });
      writeFileSync(join(album, rel), bytes);
    }
    mkdirSync(join(album, "empty"), { recursive: true });

    answer({ pickFolders: [album] });
    const picked = await call("pick_upload_folders", {});
    expect(picked.length === 1 && picked[0].endsWith("/album"), `picked ${JSON.stringify(picked)}`);
    const before = await call("check_remote_conflicts", { profileId: p.id, bucket: s3.bucket, prefix: "backup", paths: picked });
    expect(JSON.stringify(before) === "[]", `conflicts before ${JSON.stringify(before)}`);

    await listen();
    const up = await call("enqueue_uploads", { profileId: p.id, bucket: s3.bucket, prefix: "backup", paths: picked,
                                               conflict: "overwrite" });
    expect(up.stats.files === 3 && up.stats.bytes === 300 * 1024 + 12 + 4097, `stats ${JSON.stringify(up.stats)}`);
    const uploaded = await settle(up.batchId, 4);  // three files and the marker of the empty folder
    const statuses = uploaded.views.map((v) => `${v.key}:${v.status}`).sort();
    expect(JSON.stringify(statuses) === JSON.stringify([
      "backup/album/a.bin:completed", "backup/album/empty/:completed",
      "backup/album/sub/b.txt:completed", "backup/album/sub/deep/c.dat:completed"]), `uploads ${JSON.stringify(statuses)}`);

    const after = await call("check_remote_conflicts", { profileId: p.id, bucket: s3.bucket, prefix: "backup", paths: picked });
    expect(JSON.stringify(after) === JSON.stringify(picked), `conflicts after ${JSON.stringify(after)}`);

    const downloads = join(work, "downloads");
    mkdirSync(downloads, { recursive: true });
    answer({ pickFolder: downloads });
    const dest = await call("pick_download_folder", { makeDefault: false });
    expect(dest && dest.endsWith("/downloads"), `download folder ${JSON.stringify(dest)}`);
    const free = await call("check_local_conflicts", { destDir: dest, keys: ["backup/album/"] });
    expect(JSON.stringify(free) === "[]", `local conflicts before ${JSON.stringify(free)}`);

    const batch = await call("enqueue_downloads", { profileId: p.id, bucket: s3.bucket,
                                                    items: [{ key: "backup/album/", size: 0 }], destDir: dest,
                                                    conflict: "overwrite" });
    const down = await settle(batch, 4);
    expect(down.views.every((v) => v.kind === "download" && v.status === "completed"),
           `downloads ${JSON.stringify(down.views.map((v) => [v.key, v.status, v.error]))}`);
    expect(down.notices.length === 0, `notices ${JSON.stringify(down.notices)}`);
    for (const [rel, bytes] of Object.entries(files)) {
      const got = readFileSync(join(downloads, "album", rel));
      expect(got.equals(bytes), `${rel}: ${got.length} bytes of ${bytes.length}`);
    }
    const taken = await call("check_local_conflicts", { destDir: dest, keys: ["backup/album/", "backup/other/"] });
    expect(JSON.stringify(taken) === JSON.stringify(["backup/album/"]), `local conflicts after ${JSON.stringify(taken)}`);

    await h.execAsync(h.session, "window.__unlistenTransfers(); return true;");
  });

  // Finished transfers are not reported again, so a reloaded page has to ask for them.
  await journey("after a reload the transfer panel lists the finished transfers again", async () => {
    const finished = await call("list_transfers", { statuses: ["completed", "skipped"], offset: 0, limit: 5000 });
    expect(finished.length > 0, "no finished transfers to show");
    const names = finished.map((v) => v.name);
    await h.exec(h.session, "location.reload(); return true;");
    await sleep(300);
    const panel = 'section[aria-label="Transfers"]';
    // Opened like a user would; clicked again if the saved layout closed it after the first click.
    for (let i = 0; ; i++) {
      const open = await h.exec(h.session, `
        const b = [...document.querySelectorAll('${panel} button[aria-expanded]')].find((x) => x.textContent.includes("Transfers"));
        if (!b || !window.ostrelBridge || !document.querySelector('nav[aria-label="Sidebar"]')) return false;
        if (b.getAttribute("aria-expanded") === "true") return true;
        b.click();
        return false;`).catch(() => false);
      if (open) break;
      if (i > 150) throw new Error("the transfer panel did not open after the reload");
      await sleep(100);
    }
    let seen = null;
    for (let i = 0; i < 100; i++) {
      seen = await h.exec(h.session, `
        const s = document.querySelector('${panel}');
        const tab = [...s.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith("Completed"));
        if (tab.getAttribute("aria-selected") !== "true") tab.click();
        const list = s.querySelector('[role="grid"][aria-label="Transfer list"]');
        return { tab: tab.textContent, listed: list ? Math.round(list.firstElementChild.getBoundingClientRect().height / 44) : 0,
                 rows: [...s.querySelectorAll('[role="row"]')].map((r) => r.getAttribute("aria-label")) };`);
      if (seen.listed === finished.length && seen.rows.length > 0) break;
      await sleep(100);
    }
    expect(seen.tab.replace(/\D/g, "") === String(finished.length), `completed tab ${seen.tab} for ${finished.length} finished`);
    expect(seen.listed === finished.length, `rows in the completed list after the reload: ${seen.listed} of ${finished.length} (${JSON.stringify(seen)})`);
    expect(seen.rows.length > 0 && seen.rows.every((n) => names.includes(n)), `rows drawn ${JSON.stringify(seen.rows)} of ${JSON.stringify(names)}`);
  });
  if (existsSync(dialogs)) unlinkSync(dialogs);
}
