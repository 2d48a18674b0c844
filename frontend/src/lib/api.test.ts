/// <reference types="node" />
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { api } from "./api";
import { appEvents, invokeCommand } from "./bridge";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge();
  fake.invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
    fake.calls.push({ cmd, args });
    return null;
  });
});
afterEach(removeFakeBridge);

const input = { name: "n", region: null, endpoint: null, auth: { type: "static" as const }, defaultBucket: null, defaultPrefix: null, groupId: null, color: null };
const copyArgs = { profileId: "p", srcBucket: "a", items: [], dstBucket: "b", dstPrefix: "", mode: "copy" as const, conflict: "skip" as const, confirmCrossBucket: true };
const loc = { profileId: "p", bucket: "b", prefix: "x/" };
const keys = { accessKeyId: "AKID", secretAccessKey: "s", sessionToken: null };

// [call, command, argument object]
const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["listProfiles", () => api.listProfiles(), "list_profiles", {}],
  ["createProfile", () => api.createProfile(input), "create_profile", { input, credentials: null }],
  ["createProfile+cred", () => api.createProfile(input, keys), "create_profile", { input, credentials: keys }],
  ["updateProfile", () => api.updateProfile("i", input), "update_profile", { id: "i", input, credentials: { action: "keep" } }],
  ["updateProfile+cred", () => api.updateProfile("i", input, { action: "clear" }), "update_profile", { id: "i", input, credentials: { action: "clear" } }],
  ["updateProfile+keys", () => api.updateProfile("i", input, { action: "replace", credentials: keys }), "update_profile", { id: "i", input, credentials: { action: "replace", credentials: keys } }],
  ["deleteProfile", () => api.deleteProfile("i"), "delete_profile", { id: "i" }],
  ["duplicateProfile", () => api.duplicateProfile("i"), "duplicate_profile", { id: "i" }],
  ["reorderProfiles", () => api.reorderProfiles(["a", "b"]), "reorder_profiles", { ids: ["a", "b"] }],
  ["setDefaultProfile", () => api.setDefaultProfile(null), "set_default_profile", { id: null }],
  ["saveGroup", () => api.saveGroup({ id: "g", name: "G", collapsed: true }), "save_group", { group: { id: "g", name: "G", collapsed: true } }],
  ["deleteGroup", () => api.deleteGroup("g"), "delete_group", { id: "g" }],
  ["testConnection", () => api.testConnection({ x: 1 }), "test_connection", { args: { x: 1 } }],
  ["revealCredentials", () => api.revealCredentials("i"), "reveal_credentials", { id: "i" }],
  ["discoverAwsCliProfiles", () => api.discoverAwsCliProfiles(), "discover_aws_cli_profiles", {}],
  ["importAwsCliProfiles", () => api.importAwsCliProfiles([1]), "import_aws_cli_profiles", { items: [1] }],
  ["exportProfiles", () => api.exportProfiles({ a: 1 }), "export_profiles", { args: { a: 1 } }],
  ["exportBackup", () => api.exportBackup({ a: 1 }), "export_backup", { args: { a: 1 } }],
  ["pickImportFile", () => api.pickImportFile(), "pick_import_file", {}],
  ["previewImport", () => api.previewImport("t"), "preview_import", { token: "t", password: null }],
  ["previewImport+pw", () => api.previewImport("t", "pw"), "preview_import", { token: "t", password: "pw" }],
  ["applyImport", () => api.applyImport("t", [1], { o: 1 }), "apply_import", { token: "t", decisions: [1], options: { o: 1 } }],
  ["cancelImport", () => api.cancelImport("t"), "cancel_import", { token: "t" }],
  ["listBuckets", () => api.listBuckets("p"), "list_buckets", { profileId: "p" }],
  ["createBucket", () => api.createBucket("p", "b"), "create_bucket", { profileId: "p", name: "b", region: null }],
  ["createBucket+region", () => api.createBucket("p", "b", "eu-1"), "create_bucket", { profileId: "p", name: "b", region: "eu-1" }],
  ["deleteBucket", () => api.deleteBucket("p", "b", "b"), "delete_bucket", { profileId: "p", name: "b", confirmName: "b" }],
  ["bucketInfo", () => api.bucketInfo("p", "b"), "bucket_info", { profileId: "p", bucket: "b" }],
  ["bucketVersioning", () => api.bucketVersioning("p", "b"), "bucket_versioning", { profileId: "p", bucket: "b" }],
  ["listMultipartUploads", () => api.listMultipartUploads("p", "b"), "list_multipart_uploads", { profileId: "p", bucket: "b" }],
  ["abortMultipartUpload", () => api.abortMultipartUpload("p", "b", "k", "u"), "abort_multipart_upload", { profileId: "p", bucket: "b", key: "k", uploadId: "u" }],
  ["listObjects", () => api.listObjects("p", "b", "x/"), "list_objects", { profileId: "p", bucket: "b", prefix: "x/", token: null, maxKeys: null }],
  ["listObjects+token", () => api.listObjects("p", "b", "", "t", 50), "list_objects", { profileId: "p", bucket: "b", prefix: "", token: "t", maxKeys: 50 }],
  ["headObject", () => api.headObject("p", "b", "k"), "head_object", { profileId: "p", bucket: "b", key: "k" }],
  ["updateObjectMetadata", () => api.updateObjectMetadata("p", "b", "k", { m: 1 }), "update_object_metadata", { profileId: "p", bucket: "b", key: "k", update: { m: 1 } }],
  ["createFolder", () => api.createFolder("p", "b", "x/", "n"), "create_folder", { profileId: "p", bucket: "b", parent: "x/", name: "n" }],
  ["summarizePrefixes", () => api.summarizePrefixes("p", "b", ["x/"], "s"), "summarize_prefixes", { profileId: "p", bucket: "b", prefixes: ["x/"], scanId: "s" }],
  ["cancelScan", () => api.cancelScan("s"), "cancel_scan", { scanId: "s" }],
  ["presignUrl", () => api.presignUrl("p", "b", "k", "GET", 60), "presign_url", { profileId: "p", bucket: "b", key: "k", method: "GET", expiresSecs: 60, contentType: null }],
  ["presignUrl+type", () => api.presignUrl("p", "b", "k", "PUT", 60, "text/plain"), "presign_url", { profileId: "p", bucket: "b", key: "k", method: "PUT", expiresSecs: 60, contentType: "text/plain" }],
  ["previewObject", () => api.previewObject("p", "b", "k", 10), "preview_object", { profileId: "p", bucket: "b", key: "k", maxBytes: 10 }],
  ["previewImage", () => api.previewImage("p", "b", "k", "r1", 600, 576), "preview_image", { profileId: "p", bucket: "b", key: "k", requestId: "r1", width: 600, height: 576 }],
  ["cancelImagePreview", () => api.cancelImagePreview("r1"), "cancel_image_preview", { requestId: "r1" }],
  ["openObject", () => api.openObject("p", "b", "k"), "open_object", { profileId: "p", bucket: "b", key: "k" }],
  ["ackSearchBatch", () => api.ackSearchBatch("s", 3), "ack_search_batch", { searchId: "s", seq: 3 }],
  ["cancelSearch", () => api.cancelSearch("s"), "cancel_search", { searchId: "s" }],
  ["listLocations", () => api.listLocations(), "list_locations", {}],
  ["addFavorite", () => api.addFavorite(loc), "add_favorite", { location: loc, label: null }],
  ["addFavorite+label", () => api.addFavorite(loc, "L"), "add_favorite", { location: loc, label: "L" }],
  ["removeFavorite", () => api.removeFavorite("f"), "remove_favorite", { id: "f" }],
  ["recordVisit", () => api.recordVisit(loc), "record_visit", { location: loc }],
  ["pickUploadFiles", () => api.pickUploadFiles(), "pick_upload_files", {}],
  ["pickUploadFolders", () => api.pickUploadFolders(), "pick_upload_folders", {}],
  ["pickDownloadFolder", () => api.pickDownloadFolder(true), "pick_download_folder", { makeDefault: true }],
  ["enqueueUploads", () => api.enqueueUploads("p", "b", "x/", ["/a"], "skip"), "enqueue_uploads", { profileId: "p", bucket: "b", prefix: "x/", paths: ["/a"], conflict: "skip" }],
  ["enqueueDownloads", () => api.enqueueDownloads("p", "b", [{ key: "k", size: 1 }], "/d", "rename"), "enqueue_downloads", { profileId: "p", bucket: "b", items: [{ key: "k", size: 1 }], destDir: "/d", conflict: "rename" }],
  ["enqueueCopy", () => api.enqueueCopy(copyArgs), "enqueue_copy", { args: copyArgs }],
  ["enqueueRename", () => api.enqueueRename("p", "b", "k", 3, "n"), "enqueue_rename", { profileId: "p", bucket: "b", key: "k", size: 3, newName: "n" }],
  ["enqueueDelete", () => api.enqueueDelete("p", "b", ["k"], ["x/"], "b"), "enqueue_delete", { profileId: "p", bucket: "b", keys: ["k"], prefixes: ["x/"], confirmedBucket: "b" }],
  ["checkLocalConflicts", () => api.checkLocalConflicts("/d", ["k"]), "check_local_conflicts", { destDir: "/d", keys: ["k"] }],
  ["checkRemoteConflicts", () => api.checkRemoteConflicts("p", "b", "x/", ["/a"]), "check_remote_conflicts", { profileId: "p", bucket: "b", prefix: "x/", paths: ["/a"] }],
  ["listTransfers", () => api.listTransfers(), "list_transfers", { statuses: null, offset: 0, limit: 500 }],
  ["listTransfers+args", () => api.listTransfers(["queued"], 5, 10), "list_transfers", { statuses: ["queued"], offset: 5, limit: 10 }],
  ["transferSummary", () => api.transferSummary(), "transfer_summary", {}],
  ["ackTransferEvent", () => api.ackTransferEvent(), "ack_transfer_event", { seq: null }],
  ["ackTransferEvent+seq", () => api.ackTransferEvent(4), "ack_transfer_event", { seq: 4 }],
  ["cancelTransfer", () => api.cancelTransfer("t"), "cancel_transfer", { id: "t" }],
  ["cancelBatch", () => api.cancelBatch("b"), "cancel_batch", { batchId: "b" }],
  ["cancelAllTransfers", () => api.cancelAllTransfers(), "cancel_all_transfers", {}],
  ["retryTransfer", () => api.retryTransfer("t"), "retry_transfer", { id: "t" }],
  ["retryFailedTransfers", () => api.retryFailedTransfers(), "retry_failed_transfers", {}],
  ["clearTransfers", () => api.clearTransfers(true), "clear_transfers", { includeFailed: true }],
  ["revealTransfer", () => api.revealTransfer("t"), "reveal_transfer", { id: "t" }],
  ["getSettings", () => api.getSettings(), "get_settings", {}],
  ["updateSettings", () => api.updateSettings({ theme: "dark" }), "update_settings", { settings: { theme: "dark" } }],
  ["clearRecentActivity", () => api.clearRecentActivity(), "clear_recent_activity", {}],
  ["appInfo", () => api.appInfo(), "app_info", {}],
  ["openExternal", () => api.openExternal("https://x"), "open_external", { target: "https://x" }],
  ["checkForUpdate", () => api.checkForUpdate(), "check_for_update", {}],
  ["restartApp", () => api.restartApp(), "restart_app", {}],
  ["requestQuit", () => api.requestQuit(false), "request_quit", { force: false }],
  ["copySensitive", () => api.copySensitive("s", 30), "copy_sensitive", { text: "s", clearAfterSecs: 30 }],
];

describe("api", () => {
  it.each(cases)("%s sends its command and argument object", async (_name, run, cmd, args) => {
    await run();
    expect(fake.calls).toEqual([{ cmd, args }]);
  });

  it("covers every command once", () => {
    const methods = Object.keys(api);
    const tested = new Set(cases.map(([n]) => n.split("+")[0]));
    tested.add("searchObjects");
    tested.add("installUpdate");
    expect(methods.length).toBe(74);
    expect(methods.filter((m) => !tested.has(m))).toEqual([]);
  });

  it.each([
    ["searchObjects", (h: (m: unknown) => void) => api.searchObjects("p", "b", "x/", "q", "s", h), "search_objects", "onBatch", { profileId: "p", bucket: "b", prefix: "x/", query: "q", searchId: "s" }],
    ["installUpdate", (h: (m: unknown) => void) => api.installUpdate(true, h), "install_update", "onEvent", { cancelActiveTransfers: true }],
  ] as const)("%s passes a new channel whose messages reach the handler", async (_n, run, cmd, field, rest) => {
    const got: unknown[] = [];
    await run((m) => got.push(m));
    await run(() => {});
    expect(fake.calls).toHaveLength(2);
    const [first, second] = fake.calls;
    expect(first.cmd).toBe(cmd);
    const { [field]: ch, ...others } = first.args as Record<string, { __ostrelChannel: number }>;
    expect(others).toEqual(rest);
    expect(ch.__ostrelChannel).not.toBe((second.args[field] as { __ostrelChannel: number }).__ostrelChannel);
    fake.channels.get(ch.__ostrelChannel)!({ n: 1 });
    expect(got).toEqual([{ n: 1 }]);
  });
});

// The back end's command table as its sources register it: each command's handler reads its
// arguments with args.required<T>("key"), args.optional<T>("key"), args.channel("key") or
// args.secret("key").
interface ReadArg {
  type: string;
  required: boolean;
}
const commandsFolder = join(__dirname, "../../../src/commands");
const commandSources = readdirSync(commandsFolder)
  .filter((f) => f.endsWith(".cpp"))
  .map((f) => readFileSync(join(commandsFolder, f), "utf8"));

// The text from `open` (a "{") to its matching "}", braces in literals and comments not counted.
function braced(text: string, open: number): string {
  const plain = text.replace(/\/\/[^\n]*|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)'/g, (m) => " ".repeat(m.length));
  let depth = 0;
  for (let i = open; i < plain.length; i++) {
    if (plain[i] === "{") depth++;
    else if (plain[i] === "}" && --depth === 0) return text.slice(open, i + 1);
  }
  throw new Error("unbalanced braces");
}

function backEndTable(): Map<string, Map<string, ReadArg>> {
  const table = new Map<string, Map<string, ReadArg>>();
  for (const text of commandSources) {
    for (const m of text.matchAll(/table\.add\("([a-z_]+)"/g)) {
      const body = braced(text, text.indexOf("{", m.index!));
      const read = new Map<string, ReadArg>();
      for (const a of body.matchAll(/args\.(required|optional)<(.+?)>\("([A-Za-z]+)"\)/g)) read.set(a[3], { type: a[2], required: a[1] === "required" });
      for (const a of body.matchAll(/args\.(channel|secret)\("([A-Za-z]+)"\)/g)) read.set(a[2], { type: a[1], required: true });
      table.set(m[1], read);
    }
  }
  return table;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isKeys = (v: unknown) => isObject(v) && typeof v.accessKeyId === "string" && typeof v.secretAccessKey === "string";
// What a value of the handler's type is in JSON; a type not named here is left to its own tests.
const shapes: [RegExp, (v: unknown) => boolean][] = [
  [/^(std::string|Uuid|secret)$/, (v) => typeof v === "string"],
  [/^bool$/, (v) => typeof v === "boolean"],
  [/^(std::u?int(8|16|32|64)_t|int|double)$/, (v) => typeof v === "number"],
  [/^std::vector</, Array.isArray],
  [/^channel$/, (v) => isObject(v) && typeof v.__ostrelChannel === "number"],
  [/SecretMaterial$/, isKeys],
  [/CredentialUpdate$/, (v) => isObject(v) && (v.action === "keep" || v.action === "clear" || (v.action === "replace" && isKeys(v.credentials)))],
];
const fits = (type: string, v: unknown) => shapes.find(([t]) => t.test(type))?.[1](v) ?? true;

describe("the back end's command table", () => {
  const table = backEndTable();
  const channelCases: [string, () => Promise<unknown>][] = [
    ["searchObjects", () => api.searchObjects("p", "b", "x/", "q", "s", () => {})],
    ["installUpdate", () => api.installUpdate(true, () => {})],
  ];

  it("is read from the sources", () => expect(table.size).toBeGreaterThan(60));

  it.each([...cases.map(([n, run]) => [n, run] as [string, () => Promise<unknown>]), ...channelCases])(
    "%s: the command is registered and its handler reads every argument sent, of its type",
    async (_n, run) => {
      await run();
      const [{ cmd, args }] = fake.calls;
      const read = table.get(cmd);
      expect(read, `${cmd} is not registered`).toBeDefined();
      const problems: string[] = [];
      for (const [key, value] of Object.entries(args)) {
        const r = read!.get(key);
        if (!r) problems.push(`${key} is not read`);
        else if (value === null ? r.required : !fits(r.type, value)) problems.push(`${key} is no ${r.type}: ${JSON.stringify(value)}`);
      }
      for (const [key, r] of read!) if (r.required && !(key in args)) problems.push(`${key} is required`);
      expect(problems).toEqual([]);
    },
  );

  it("every command it registers is one the page sends, but for the automation probe", async () => {
    const sent = new Set<string>();
    for (const [, run] of [...cases, ...channelCases]) {
      fake.calls.length = 0;
      await run();
      sent.add(fake.calls[0].cmd);
    }
    expect([...table.keys()].filter((c) => !sent.has(c))).toEqual(["automation_probe"]);
  });
});

describe("invokeCommand failures", () => {
  it.each([
    ["an error record passes unchanged", { code: "not_found", message: "Gone.", detail: "d", retryable: true }, { code: "not_found", message: "Gone.", detail: "d", retryable: true }],
    ["a shell refusal as text", "Command nope not found", { code: "internal", message: "Command nope not found", retryable: false }],
  ])("%s", async (_n, rejection, expected) => {
    fake.invoke.mockRejectedValueOnce(rejection);
    await expect(invokeCommand("x")).rejects.toEqual(expected);
  });

  it("outside the shell rejects with an internal error", async () => {
    removeFakeBridge();
    await expect(api.listProfiles()).rejects.toEqual({
      code: "internal",
      message: "The desktop shell bridge is not available.",
      retryable: false,
    });
  });
});

describe("appEvents", () => {
  it.each([
    ["onTransfers", "ostrel://transfers", { summary: {} }],
    ["onMenu", "ostrel://menu", "settings"],
    ["onDrag", "ostrel://drag", { kind: "drop", paths: [] }],
    ["onQuitRequested", "ostrel://quit-requested", 3],
  ] as const)("%s hands over only the payload of %s", async (sub, event, payload) => {
    const got: unknown[] = [];
    const off = await (appEvents[sub] as (h: (p: unknown) => void) => Promise<() => void>)((p) => got.push(p));
    fake.emit(event, payload);
    off();
    fake.emit(event, payload);
    expect(got).toEqual([payload]);
  });
});
