// Import and export through the real window: a backup with keys survives the loss of its
// connection. The save and open choosers are answered by the program's scripted dialogs
// (`--automation` with OSTREL_AUTOMATION_DIALOGS naming a JSON file with the keys pickFiles,
// pickFolders, pickFolder, saveFile and confirm, read when a dialog opens).
import { writeFileSync } from "node:fs";
import { join } from "node:path";

export default async function importExportJourneys(h) {
  const { journey, expect, call, env, work, services } = h;
  await journey("a command argument given twice is refused by the bridge", async () => {
    // Posted as raw text: the page's own helper never writes a member twice.
    const r = await h.execAsync(h.session, `
      const raw = await window.webkit.messageHandlers.ostrel.postMessage(
        '{"cmd":"export_profiles","args":{"args":{"includeFavorites":true,"includeFavorites":false}}}')
        .catch((e) => e.message);  // the program's answer comes as the reply's error text
      return raw;`);
    const text = JSON.stringify(r);
    expect(text.includes("duplicate field `includeFavorites`"), `answer ${text}`);
  });

  const dialogsFile = env.OSTREL_AUTOMATION_DIALOGS;
  if (!services || !dialogsFile) {
    console.log("skip import and export journeys (they need the services' keyring and scripted dialogs)");
    return;
  }
  const answer = (answers) => writeFileSync(dialogsFile, JSON.stringify(answers));

  await journey("a backup with keys brings a deleted connection back with its keys", async () => {
    const keys = { accessKeyId: "AKIAIOSFODNN7EXAMPLE", secretAccessKey: "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY" };
    const password = "journey backup password";
    const p = await call("create_profile", {
      input: { name: `Backup ${Date.now().toString(36)}`, region: "us-east-1", auth: { type: "static" } },
      credentials: keys,
    });

    const chosen = join(work, "journey-backup.enc");
    answer({ saveFile: chosen });
    const exported = await call("export_backup", {
      args: { profileIds: [p.id], password, passwordConfirmation: password, includeCredentialsFor: [p.id] },
    });
    expect(exported && exported.path === join(work, "journey-backup.ostrel.enc"), `export ${JSON.stringify(exported)}`);
    expect(exported.profiles === 1 && exported.credentials === 1, `counts ${JSON.stringify(exported)}`);

    await call("delete_profile", { id: p.id });
    const listed = await call("list_profiles", {});
    expect(!JSON.stringify(listed).includes(p.id), "the profile is gone");

    answer({ pickFiles: [exported.path] });
    const picked = await call("pick_import_file", {});
    expect(picked && picked.encrypted === true && picked.fileName === "journey-backup.ostrel.enc",
           `pick ${JSON.stringify(picked)}`);

    let refused = null;
    try {
      await call("preview_import", { token: picked.token, password: "not the password" });
    } catch (e) {
      refused = String(e.message);
    }
    expect(refused && refused.includes("wrong_password"), `wrong password ${refused}`);

    const preview = await call("preview_import", { token: picked.token, password });
    expect(preview.kind === "backup" && preview.profiles.length === 1, `preview ${JSON.stringify(preview)}`);
    expect(preview.profiles[0].hasCredentials === true && preview.profiles[0].conflict.type === "none",
           `incoming ${JSON.stringify(preview.profiles[0])}`);

    const summary = await call("apply_import", {
      token: picked.token,
      decisions: [{ incomingId: p.id, action: "import" }],
      options: { importFavorites: true, importPreferences: false },
    });
    expect(summary.imported === 1 && summary.credentialsStored === 1, `summary ${JSON.stringify(summary)}`);

    answer({ confirm: true });  // reveal_credentials asks first
    const back = await call("reveal_credentials", { id: p.id });
    expect(back && back.accessKeyId === keys.accessKeyId && back.secretAccessKey === keys.secretAccessKey,
           "the keys are back in the keyring");
    await call("delete_profile", { id: p.id });
  });
}
