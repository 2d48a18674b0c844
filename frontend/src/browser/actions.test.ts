import { beforeEach, describe, expect, it, vi } from "vitest";

const sonner = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock("sonner", () => ({ toast: sonner }));

import { createQueryClient } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import { useNavigationStore } from "../state/navigation";
import { useUiStore } from "../state/ui";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { localConflictQuestion, remoteConflictQuestion } from "./conflicts";
import { itemMenuEntries } from "./menus";
import { useSelectionStore, useVisibleEntriesStore, type BrowserEntry } from "../state/selection";
import { createBrowserActions, resolveRemoteConflict } from "./useBrowserActions";

const file = (key: string, size = 1): BrowserEntry => ({ key, isFolder: false, size, lastModified: null, storageClass: null, etag: null });
const folder = (key: string): BrowserEntry => ({ ...file(key, 0), isFolder: true });

let fake: FakeBridge;
let qc: ReturnType<typeof createQueryClient>;
beforeEach(() => {
  vi.clearAllMocks();
  qc = createQueryClient();
  useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "in/" }, back: [], forward: [] });
  useUiStore.setState({ clipboard: null, prompt: null, propertiesOpen: false, transferPanelOpen: false });
  useSelectionStore.setState({ selected: new Set(), anchor: null, focused: null });
  useVisibleEntriesStore.setState({ visible: [] });
  fake = installFakeBridge({
    check_remote_conflicts: () => [],
    check_local_conflicts: () => [],
    enqueue_uploads: () => ({ batchId: "x", stats: { files: 2, folders: 0, bytes: 1536, skippedLinks: 2, skippedSystemFiles: 0 } }),
    enqueue_downloads: () => "batch",
    enqueue_copy: () => "batch",
    pick_download_folder: () => null,
    open_object: () => null,
  });
});
const sent = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("conflict questions", () => {
  it("five remote conflicts name three and count the rest", () => {
    const q = remoteConflictQuestion(["/a/1.txt", "/a/2.txt", "C:\\x\\3.txt", "/a/4", "/a/5"]);
    expect(q.title).toBe("Replace 5 existing items?");
    expect(q.description).toBe(
      "\u201c1.txt\u201d, \u201c2.txt\u201d, \u201c3.txt\u201d and 2 more already exist in this location. Folders are merged; for files inside them the same choice applies.",
    );
  });

  it.each([
    [["docs/"], "An item with this name already exists", "\u201cdocs\u201d already exists in /home/u. Files are never overwritten unless you choose Replace."],
    [["a.txt", "b/c.txt"], "2 items already exist", "\u201ca.txt\u201d, \u201cc.txt\u201d already exist in /home/u. Files are never overwritten unless you choose Replace."],
  ])("local %j", (keys, title, description) => {
    expect(localConflictQuestion(keys, "/home/u")).toMatchObject({ title, description });
  });
});

describe("upload conflict policy", () => {
  it.each([
    [{ transfers: { remoteConflict: "skip" } }, "skip", 0],
    [{ transfers: { remoteConflict: "ask" } }, "overwrite", 1],
    [undefined, "overwrite", 1],
  ])("settings %j give %s", async (settings, want, checks) => {
    if (settings) qc.setQueryData(queryKeys.settings(), settings);
    await expect(resolveRemoteConflict(qc, "p", "b", "", ["/x"])).resolves.toBe(want);
    expect(sent("check_remote_conflicts")).toHaveLength(checks);
  });

  it("uploads with the chosen policy and tells what is on its way", async () => {
    fake.handlers.check_remote_conflicts = () => ["/x/a.txt"];
    const a = createBrowserActions(qc);
    const run = a.uploadPaths(["/x/a.txt"], "b", "in/");
    await vi.waitFor(() => expect(useUiStore.getState().prompt?.title).toBe("Replace existing item?"));
    useUiStore.getState().answer("skip");
    await run;
    expect(sent("enqueue_uploads")).toEqual([{ profileId: "p", bucket: "b", prefix: "in/", paths: ["/x/a.txt"], conflict: "skip" }]);
    expect(sonner.info).toHaveBeenCalledWith("Uploading 2 files", { description: "1.5 KB to b/in/. 2 symbolic links skipped." });
    expect(useUiStore.getState().transferPanelOpen).toBe(true);
  });
});

describe("downloads", () => {
  it("a cancelled folder picker starts nothing and says nothing", async () => {
    await createBrowserActions(qc).download([file("a")]);
    expect(sent("enqueue_downloads")).toEqual([]);
    expect(sonner.info).not.toHaveBeenCalled();
    expect(sonner.error).not.toHaveBeenCalled();
  });

  it("into the saved folder with no conflicts keeps both names and lists folders in the background", async () => {
    qc.setQueryData(queryKeys.settings(), { downloadDir: "/dl" });
    await createBrowserActions(qc).download([folder("f/"), file("a.txt", 5)]);
    expect(sent("enqueue_downloads")).toEqual([
      { profileId: "p", bucket: "b", items: [{ key: "f/", size: 0 }, { key: "a.txt", size: 5 }], destDir: "/dl", conflict: "rename" },
    ]);
    expect(sonner.info).toHaveBeenCalledWith("Downloading 2 items", {
      description: "Folders are listed and downloaded in the background to /dl.",
    });
  });
});

describe("default download folder", () => {
  it.each<[string, string | null, string | null, string | null, number]>([
    ["the system's download folder, fetched once", null, "/home/u/Downloads", "/home/u/Downloads", 0],
    ["the folder set in the settings first", "/data/dl", "/home/u/Downloads", "/data/dl", 0],
    ["neither: the folder is asked", null, null, null, 2],
  ])("%s", async (_n, setting, system, dest, picks) => {
    fake.handlers.get_settings = () => ({ downloadDir: setting });
    fake.handlers.app_info = () => ({ defaultDownloadDir: system });
    const actions = createBrowserActions(qc);
    await actions.download([file("a.txt")]);
    await actions.download([file("b.txt")]);
    expect(sent("enqueue_downloads").map((a) => a.destDir)).toEqual(dest ? [dest, dest] : []);
    expect(sent("get_settings").length).toBe(1);
    expect(sent("app_info").length).toBe(setting ? 0 : 1);
    expect(sent("pick_download_folder").length).toBe(picks);
  });
});

describe("paste", () => {
  const clip = (mode: "cut" | "copy", profileId: string, bucket: string) =>
    useUiStore.setState({ clipboard: { mode, profileId, bucket, items: [{ key: "k", size: 1 }] } });

  it.each([
    ["a cut within the bucket", "cut", "b", { mode: "move", confirmCrossBucket: false, srcBucket: "b" }, true],
    ["a copy into another bucket", "copy", "a", { mode: "copy", confirmCrossBucket: true, srcBucket: "a" }, false],
  ] as const)("%s asks nothing", async (_n, mode, from, want, emptied) => {
    clip(mode, "p", from);
    await createBrowserActions(qc).paste();
    expect(sent("enqueue_copy")).toEqual([
      { args: { profileId: "p", items: [{ key: "k", size: 1 }], dstBucket: "b", dstPrefix: "in/", conflict: "skip", ...want } },
    ]);
    expect(useUiStore.getState().clipboard === null).toBe(emptied);
  });

  it("into another connection shows an error and sends nothing", async () => {
    clip("copy", "other", "b");
    await createBrowserActions(qc).paste();
    expect(sent("enqueue_copy")).toEqual([]);
    expect(sonner.error).toHaveBeenCalledWith("Items can only be pasted within the same connection.", expect.anything());
  });

  it("a cut into another bucket asks first; Cancel stops", async () => {
    clip("cut", "p", "a");
    const run = createBrowserActions(qc).paste();
    await vi.waitFor(() => expect(useUiStore.getState().prompt?.title).toBe("Move to a different bucket?"));
    expect(useUiStore.getState().prompt?.description).toBe(
      "1 item will be copied from \u201ca\u201d to \u201cb\u201d and then deleted from \u201ca\u201d after each copy is verified.",
    );
    useUiStore.getState().answer(null);
    await run;
    expect(sent("enqueue_copy")).toEqual([]);
  });
});

describe("openEntry and menus", () => {
  it("a zip opens in the desktop's application; a png is previewed", async () => {
    const a = createBrowserActions(qc);
    a.openEntry(file("in/x.zip"));
    await vi.waitFor(() => expect(sent("open_object")).toEqual([{ profileId: "p", bucket: "b", key: "in/x.zip" }]));
    expect(sonner.info).toHaveBeenCalledWith("Opening \u201cx.zip\u201d…", { description: undefined });
    a.openEntry(file("in/y.png"));
    expect([...useSelectionStore.getState().selected]).toEqual(["in/y.png"]);
    expect(useUiStore.getState().propertiesOpen).toBe(true);
  });

  it.each([
    [[file("a.txt")], false, ["Preview", "Open with default app", "Download", "Copy S3 URI", "Delete…"]],
    [[folder("f/"), file("a.txt")], true, ["Download", "Paste", "Copy S3 URIs", "Delete (including folder contents)…"]],
  ])("item menu for %j", (entries, clipboard, labels) => {
    const got = itemMenuEntries(createBrowserActions(qc), entries, "b", clipboard).map((e) => e.label);
    for (const l of labels) expect(got).toContain(l);
    if (entries.length > 1) expect(got).not.toContain("Preview");
    if (!clipboard) expect(got).not.toContain("Paste");
  });
});
