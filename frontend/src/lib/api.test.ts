/// <reference types="node" />
import { readFileSync } from "node:fs";
import { join } from "node:path";
import ts from "typescript";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { api } from "./api";
import { appEvents, invokeCommand } from "./bridge";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { AppSettings } from "./types";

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
const selection = { profileIds: ["p"], includePreferences: true, includeFavorites: false };
const backup = { ...selection, password: "pw", passwordConfirmation: "pw", includeCredentialsFor: ["p"] };
const settings: AppSettings = {
  theme: "dark",
  language: "en",
  startup: "show-welcome",
  recentLimit: 20,
  downloadDir: null,
  defaultProfileId: null,
  transfers: { concurrency: 3, multipartThresholdMib: 32, partSizeMib: 16, partConcurrency: 4, maxRetries: 3, localConflict: "ask", remoteConflict: "ask", ignoreSystemFiles: true },
  security: { clipboardClearSecs: 60, presignDefaultSecs: 3600 },
  updates: { autoCheck: true, channel: "stable" },
  ui: { viewMode: "list", transferPanelOpen: true, showStorageClass: true, showCheckboxes: false, sidebarWidth: 248 },
  lastLocation: null,
};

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
  ["testConnection", () => api.testConnection({ profileId: "p", input, credentials: keys, bucket: null }), "test_connection", { args: { profileId: "p", input, credentials: keys, bucket: null } }],
  ["revealCredentials", () => api.revealCredentials("i"), "reveal_credentials", { id: "i" }],
  ["discoverAwsCliProfiles", () => api.discoverAwsCliProfiles(), "discover_aws_cli_profiles", {}],
  ["importAwsCliProfiles", () => api.importAwsCliProfiles([{ name: "dev" }]), "import_aws_cli_profiles", { items: [{ name: "dev" }] }],
  ["exportProfiles", () => api.exportProfiles(selection), "export_profiles", { args: selection }],
  ["exportBackup", () => api.exportBackup(backup), "export_backup", { args: backup }],
  ["pickImportFile", () => api.pickImportFile(), "pick_import_file", {}],
  ["previewImport", () => api.previewImport("t"), "preview_import", { token: "t", password: null }],
  ["previewImport+pw", () => api.previewImport("t", "pw"), "preview_import", { token: "t", password: "pw" }],
  ["applyImport", () => api.applyImport("t", [{ incomingId: "i", action: "import" }], { importPreferences: true }), "apply_import", { token: "t", decisions: [{ incomingId: "i", action: "import" }], options: { importPreferences: true } }],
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
  ["updateObjectMetadata", () => api.updateObjectMetadata("p", "b", "k", { contentType: "text/plain", metadata: { a: "1" } }), "update_object_metadata", { profileId: "p", bucket: "b", key: "k", update: { contentType: "text/plain", metadata: { a: "1" } } }],
  ["createFolder", () => api.createFolder("p", "b", "x/", "n"), "create_folder", { profileId: "p", bucket: "b", parent: "x/", name: "n" }],
  ["summarizePrefixes", () => api.summarizePrefixes("p", "b", ["x/"], "s"), "summarize_prefixes", { profileId: "p", bucket: "b", prefixes: ["x/"], scanId: "s" }],
  ["cancelScan", () => api.cancelScan("s"), "cancel_scan", { scanId: "s" }],
  ["presignUrl", () => api.presignUrl("p", "b", "k", "get", 60), "presign_url", { profileId: "p", bucket: "b", key: "k", method: "get", expiresSecs: 60, contentType: null }],
  ["presignUrl+type", () => api.presignUrl("p", "b", "k", "put", 60, "text/plain"), "presign_url", { profileId: "p", bucket: "b", key: "k", method: "put", expiresSecs: 60, contentType: "text/plain" }],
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
  ["updateSettings", () => api.updateSettings(settings), "update_settings", { settings }],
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

// The back end's command schema (commandSchema.json, printed by `ostrel --print-command-schema`):
// what the page sends is checked against each command's arguments, and the answer types the api
// declares against each command's answer.
type SchemaType = string | { [kind: string]: unknown };
interface SchemaArg {
  key: string;
  type: SchemaType;
  required: boolean;
  secret?: boolean;
}
interface CommandSchema {
  commands: { name: string; args: SchemaArg[]; answer: SchemaType }[];
  types: Record<string, { fields: Record<string, SchemaType> }>;
}
const libFolder = __dirname;
const schema = JSON.parse(readFileSync(join(libFolder, "commandSchema.json"), "utf8")) as CommandSchema;
const commandsByName = new Map(schema.commands.map((c) => [c.name, c]));

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const kindOf = (t: SchemaType): [string, unknown] => (typeof t === "string" ? [t, undefined] : Object.entries(t)[0]);
const fieldsOf = (t: SchemaType) => schema.types[kindOf(t)[1] as string].fields;

// What in `value` does not fit `type` (a UUID or a time is a string here).
function valueProblems(type: SchemaType, value: unknown, path: string): string[] {
  const [kind, inner] = kindOf(type);
  const no = (what: string) => [`${path}: ${JSON.stringify(value)} is no ${what}`];
  switch (kind) {
    case "any":
      return [];
    case "string":
    case "uuid":
    case "time":
      return typeof value === "string" ? [] : no(kind);
    case "integer":
      return Number.isInteger(value) ? [] : no(kind);
    case "number":
      return typeof value === "number" ? [] : no(kind);
    case "boolean":
      return typeof value === "boolean" ? [] : no(kind);
    case "null":
      return value === null ? [] : no(kind);
    case "nullable":
    case "optional":
      return value === null ? [] : valueProblems(inner as SchemaType, value, path);
    case "enum":
      return (inner as unknown[]).includes(value) ? [] : no(`one of ${JSON.stringify(inner)}`);
    case "array":
      return Array.isArray(value) ? value.flatMap((v, i) => valueProblems(inner as SchemaType, v, `${path}[${i}]`)) : no("array");
    case "map":
      return isObject(value) ? Object.entries(value).flatMap(([k, v]) => valueProblems(inner as SchemaType, v, `${path}.${k}`)) : no("map");
    case "channel":
      return isObject(value) && typeof value.__ostrelChannel === "number" ? [] : no("channel");
    case "ref": {
      if (!isObject(value)) return no(inner as string);
      const fields = fieldsOf(type);
      const out: string[] = [];
      for (const [k, t] of Object.entries(fields)) {
        if (k in value) out.push(...valueProblems(t, value[k], `${path}.${k}`));
        else if (kindOf(t)[0] !== "optional") out.push(`${path}.${k}: missing from ${inner as string}`);
      }
      for (const k of Object.keys(value)) if (!(k in fields)) out.push(`${path}.${k}: not a field of ${inner as string}`);
      return out;
    }
  }
  return [`${path}: unknown schema type ${JSON.stringify(type)}`];
}

// What a call sends that does not fit its command's declared arguments.
function argumentProblems(cmd: string, args: Record<string, unknown>): string[] {
  const command = commandsByName.get(cmd);
  if (!command) return [`${cmd} is no command of the back end`];
  const declared = new Map(command.args.map((a) => [a.key, a]));
  const out: string[] = [];
  for (const [key, value] of Object.entries(args)) {
    const a = declared.get(key);
    if (!a) out.push(`${key} is not an argument of ${cmd}`);
    else if (value === null || value === undefined) {
      if (a.required) out.push(`${key} is required`);
    } else out.push(...valueProblems(a.type, value, key));
  }
  for (const a of command.args) if (a.required && !(a.key in args)) out.push(`${a.key} is required`);
  return out;
}

// The api's declared answer types, read with the TypeScript compiler: for each method, the
// command it calls and the T of its call<T>.
interface DeclaredCall {
  method: string;
  command: string;
  answer: ts.Type;
}
const program = ts.createProgram([join(libFolder, "api.ts")], {
  strict: true,
  noEmit: true,
  target: ts.ScriptTarget.ES2022,
  module: ts.ModuleKind.ESNext,
  moduleResolution: ts.ModuleResolutionKind.Bundler,
  skipLibCheck: true,
});
const checker = program.getTypeChecker();

function declaredCalls(): DeclaredCall[] {
  const source = program.getSourceFile(join(libFolder, "api.ts"))!;
  const out: DeclaredCall[] = [];
  const visitMethod = (method: string, node: ts.Node) => {
    if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && node.expression.text === "call") {
      const [name] = node.arguments;
      const [typeArg] = node.typeArguments ?? [];
      if (name && ts.isStringLiteral(name) && typeArg) out.push({ method, command: name.text, answer: checker.getTypeFromTypeNode(typeArg) });
    }
    ts.forEachChild(node, (n) => visitMethod(method, n));
  };
  const visit = (node: ts.Node) => {
    if (ts.isVariableDeclaration(node) && node.name.getText(source) === "api" && node.initializer && ts.isObjectLiteralExpression(node.initializer)) {
      for (const p of node.initializer.properties) if (ts.isPropertyAssignment(p)) visitMethod(p.name.getText(source), p.initializer);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return out;
}

const flagsOf = (t: ts.Type, f: ts.TypeFlags) => (t.flags & f) !== 0;
const membersOf = (t: ts.Type) => (t.isUnion() ? t.types : [t]);

// What in the TypeScript type `t` does not match the schema type: a field the schema names that
// the type leaves out or types otherwise, a field the type requires that is never sent, a value
// the page reads as something else. unknown and any stand for any value.
function typeProblems(t: ts.Type, type: SchemaType, path: string): string[] {
  if (flagsOf(t, ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return [];
  const [kind, inner] = kindOf(type);
  const shown = checker.typeToString(t);
  const no = (what: string) => [`${path}: ${shown} is no ${what}`];
  // An optional property's undefined is left aside; null only where the schema says nullable.
  const hasNull = membersOf(t).some((m) => flagsOf(m, ts.TypeFlags.Null));
  t = checker.getNonNullableType(t);
  const every = (f: ts.TypeFlags) => !flagsOf(t, ts.TypeFlags.Never) && membersOf(t).every((m) => flagsOf(m, f));
  switch (kind) {
    case "any":
      return [];
    case "null":
      return hasNull ? [] : no("null");
    case "bytes":
      return t.getSymbol()?.getName() === "ArrayBuffer" ? [] : no("raw bytes");
    case "nullable":
      return hasNull ? typeProblems(t, inner as SchemaType, path) : no(`nullable (${JSON.stringify(inner)})`);
  }
  switch (kind) {
    case "string":
    case "uuid":
    case "time":
      return every(ts.TypeFlags.StringLike) ? [] : no("string");
    case "integer":
    case "number":
      return every(ts.TypeFlags.NumberLike) ? [] : no("number");
    case "boolean":
      return every(ts.TypeFlags.BooleanLike) ? [] : no("boolean");
    case "enum": {
      if (flagsOf(t, ts.TypeFlags.String)) return [];
      const literals = membersOf(t).map((m) => (m.isStringLiteral() ? m.value : undefined));
      const want = [...(inner as string[])].sort();
      const got = literals.filter((v): v is string => v !== undefined).sort();
      return literals.includes(undefined) || JSON.stringify(got) !== JSON.stringify(want) ? no(`one of ${JSON.stringify(want)}`) : [];
    }
    case "array":
      return checker.isArrayType(t) ? typeProblems(checker.getTypeArguments(t as ts.TypeReference)[0], inner as SchemaType, `${path}[]`) : no("array");
    case "map": {
      const values = checker.getIndexTypeOfType(t, ts.IndexKind.String);
      return values ? typeProblems(values, inner as SchemaType, `${path}[key]`) : no("map");
    }
    case "ref": {
      if (!flagsOf(t, ts.TypeFlags.Object) || checker.isArrayType(t)) return no(inner as string);
      const fields = fieldsOf(type);
      const out: string[] = [];
      for (const [k, ft] of Object.entries(fields)) {
        const p = t.getProperty(k);
        if (!p) {
          out.push(`${path}.${k}: missing from ${shown}`);
          continue;
        }
        const [fieldKind, fieldInner] = kindOf(ft);
        const leftOut = fieldKind === "optional";
        if (leftOut && (p.flags & ts.SymbolFlags.Optional) === 0) out.push(`${path}.${k}: may be left out, but ${shown} requires it`);
        out.push(...typeProblems(checker.getTypeOfSymbol(p), leftOut ? (fieldInner as SchemaType) : ft, `${path}.${k}`));
      }
      for (const p of t.getProperties())
        if (!(p.name in fields) && (p.flags & ts.SymbolFlags.Optional) === 0) out.push(`${path}.${p.name}: ${shown} requires a field never sent`);
      return out;
    }
  }
  return [`${path}: unknown schema type ${JSON.stringify(type)}`];
}

describe("the back end's command schema", () => {
  const channelCases: [string, () => Promise<unknown>][] = [
    ["searchObjects", () => api.searchObjects("p", "b", "x/", "q", "s", () => {})],
    ["installUpdate", () => api.installUpdate(true, () => {})],
  ];
  const allCases = [...cases.map(([n, run]) => [n, run] as [string, () => Promise<unknown>]), ...channelCases];

  it.each(allCases)("%s: the command exists and takes every argument sent, of its type", async (_n, run) => {
    await run();
    const [{ cmd, args }] = fake.calls;
    expect(argumentProblems(cmd, args)).toEqual([]);
  });

  it("every command has a method", async () => {
    const sent = new Set<string>();
    for (const [, run] of allCases) {
      fake.calls.length = 0;
      await run();
      sent.add(fake.calls[0].cmd);
    }
    expect(schema.commands.map((c) => c.name).filter((c) => !sent.has(c))).toEqual([]);
  });

  it("every method's declared answer has the fields and types of the command's answer", () => {
    const calls = declaredCalls();
    expect(calls.map((c) => c.method).sort()).toEqual(Object.keys(api).sort());
    const problems = calls.flatMap(({ method, command, answer }) => {
      const c = commandsByName.get(command);
      if (!c) return [`${method}: ${command} is no command of the back end`];
      return typeProblems(answer, c.answer, method);
    });
    expect(problems).toEqual([]);
  });

  // The check itself: a renamed argument, a value of another type and a field missing from an
  // answer type are found.
  it.each([
    ["a renamed argument", () => argumentProblems("delete_bucket", { profileId: "p", name: "b", confirm: "b" }), ["confirm is not an argument of delete_bucket", "confirmName is required"]],
    ["a value of another type", () => argumentProblems("clear_transfers", { includeFailed: "yes" }), ['includeFailed: "yes" is no boolean']],
    ["an unknown command", () => argumentProblems("list_everything", {}), ["list_everything is no command of the back end"]],
  ])("finds %s", (_n, check, expected) => expect(check()).toEqual(expected));

  it("finds an answer type without a field the command answers", () => {
    const { answer } = declaredCalls().find((c) => c.method === "requestQuit")!;
    expect(typeProblems(answer, { ref: "QuitResponse" }, "requestQuit")).toEqual([]);
    expect(typeProblems(answer, { ref: "TransferSummary" }, "requestQuit")).toContain("requestQuit.queued: missing from QuitResponse");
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
