import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { DialogHost } from "../app/DialogHost";
import { loadLaterModules } from "../lib/afterFirstScreen";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { useNavigationStore } from "../state/navigation";
import { useSelectionStore } from "../state/selection";
import { useUiStore, type DialogType } from "../state/ui";
import { queryKeys } from "../state/queryKeys";
import { stemLength } from "./objectDialogs";
import { destinationProblem } from "./CopyMoveDialog";
import { confirmed, folderTotalText, needsTyping } from "./DeleteDialog";
import { bucketProbeText } from "../lib/bucketProbe";

vi.mock("sonner", () => ({ toast: { error: vi.fn(), success: vi.fn(), info: vi.fn() } }));

let fake: FakeBridge;
const profile = { id: "p", name: "P", region: "eu-west-1", endpoint: null, auth: { type: "static" }, defaultBucket: null, defaultPrefix: null, groupId: null, color: null };

function open(dialog: DialogType, settings?: unknown) {
  const r = renderWithProviders(<DialogHost />);
  if (settings) r.client.setQueryData(queryKeys.settings(), settings);
  act(() => void useUiStore.getState().openDialog(dialog));
  return r;
}
const submitButton = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const field = (label: string | RegExp) => screen.getByLabelText(label) as HTMLInputElement;
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });
const deferred = <T,>() => {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
};
const callsOf = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

// The dialogs' views, loaded as the window loads them after its first screen.
beforeAll(loadLaterModules);

beforeEach(() => {
  vi.mocked(toast.error).mockClear();
  vi.mocked(toast.success).mockClear();
  useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "docs/" }, back: [], forward: [] });
  useUiStore.setState({ dialog: null, dialogBusy: false, transferPanelOpen: false });
  fake = installFakeBridge({
    list_profiles: () => ({ profiles: [profile], groups: [], activeIds: [] }),
    list_buckets: () => ({ buckets: [{ name: "b" }, { name: "other" }], listDenied: false }),
    list_objects: () => ({ folders: [], objects: [], nextToken: null }),
    bucket_versioning: () => "enabled",
    cancel_scan: () => null,
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe("new folder", () => {
  it.each([
    ["a/b", "Names cannot contain \"/\".", true],
    ["", null, true],
    ["   ", "Enter a name.", true],
    ["reports", null, false],
  ])("name %j shows %j and disables Create: %s", (name, message, disabled) => {
    open({ type: "new-folder" });
    type(field("Name"), name);
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(message);
    expect(submitButton("Create").disabled).toBe(disabled);
  });

  it("creates the trimmed name in the current folder, refreshes it and closes; busy meanwhile", async () => {
    const answer = deferred<string>();
    fake.handlers.create_folder = () => answer.promise;
    open({ type: "new-folder" });
    type(field("Name"), "  reports ");
    fireEvent.click(submitButton("Create"));
    await waitFor(() => expect(submitButton("Create").disabled).toBe(true));
    expect(useUiStore.getState().dialogBusy).toBe(true);
    expect((screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(useUiStore.getState().dialog?.type).toBe("new-folder");
    answer.resolve("docs/reports/");
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(callsOf("create_folder")[0].args).toEqual({ profileId: "p", bucket: "b", parent: "docs/", name: "reports" });
    expect(callsOf("list_objects").length).toBe(0);
  });

  it("a failure keeps the dialog, the text and a working submit", async () => {
    fake.handlers.create_folder = () => {
      throw { code: "already_exists", message: "A folder named \"x\" already exists.", retryable: false };
    };
    open({ type: "new-folder" });
    type(field("Name"), "x");
    fireEvent.click(submitButton("Create"));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith("Could not create the folder", expect.objectContaining({ description: "A folder named \"x\" already exists." })));
    expect(field("Name").value).toBe("x");
    expect(submitButton("Create").disabled).toBe(false);
    expect(useUiStore.getState()).toMatchObject({ dialog: { type: "new-folder" }, dialogBusy: false });
  });
});

describe("rename", () => {
  it.each([
    ["report.final.pdf", false, 12],
    [".env", false, 4],
    ["noext", false, 5],
    ["photos.2024", true, 11],
  ])("the selection of %j (folder %s) ends at %i", (name, folder, end) => expect(stemLength(name, folder)).toBe(end));

  it("focusing the field selects the name without its extension", () => {
    open({ type: "rename", key: "docs/report.final.pdf", size: 5 });
    const input = field("New name");
    fireEvent.focus(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 12]);
    expect(screen.getByText("Rename file")).toBeTruthy();
  });

  it("the unchanged name closes without a command; a new one queues the rename and opens the transfers", async () => {
    fake.handlers.enqueue_rename = () => "batch";
    open({ type: "rename", key: "docs/a.txt", size: 7 });
    fireEvent.click(submitButton("Rename"));
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(callsOf("enqueue_rename")).toEqual([]);
    act(() => void useUiStore.getState().openDialog({ type: "rename", key: "docs/sub/", size: 0 }));
    expect(screen.getByText("Rename folder")).toBeTruthy();
    type(field("New name"), " renamed ");
    fireEvent.click(submitButton("Rename"));
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(callsOf("enqueue_rename")[0].args).toEqual({ profileId: "p", bucket: "b", key: "docs/sub/", size: 0, newName: "renamed" });
    expect(useUiStore.getState().transferPanelOpen).toBe(true);
  });

  it("an emptied field says why and disables Rename", () => {
    open({ type: "rename", key: "a.txt", size: 1 });
    type(field("New name"), "");
    expect(screen.getByRole("alert").textContent).toBe("Enter a name.");
    expect(submitButton("Rename").disabled).toBe(true);
  });
});

describe("open bucket", () => {
  it.each([
    ["logs", "logs/"],
    [" logs", " logs/"],
    ["a/", "a/"],
    ["", ""],
  ])("prefix %j navigates to %j", (prefix, want) => {
    open({ type: "open-bucket" });
    expect(submitButton("Open").disabled).toBe(true);
    type(field("Bucket"), " media ");
    type(field("Prefix (optional)"), prefix);
    fireEvent.click(submitButton("Open"));
    expect(useNavigationStore.getState().location).toEqual({ profileId: "p", bucket: "media", prefix: want });
    expect(useUiStore.getState().dialog).toBeNull();
  });
});

describe("create bucket", () => {
  it.each([
    ["My-Bucket", "my-bucket", "Bucket names are globally unique on AWS.", false],
    ["ab", "ab", "Bucket names must be 3\u201363 characters long.", true],
    ["10.0.0.1", "10.0.0.1", "Bucket names cannot look like an IP address.", true],
  ])("typed %j is held as %j and reads %j", (typed, held, message, disabled) => {
    open({ type: "create-bucket" });
    type(field("Bucket name"), typed);
    expect(field("Bucket name").value).toBe(held);
    expect(screen.getByText(message)).toBeTruthy();
    expect(submitButton("Create").disabled).toBe(disabled);
  });

  it("sends the region, refreshes the bucket list and reports", async () => {
    fake.handlers.create_bucket = () => null;
    const r = open({ type: "create-bucket" });
    r.client.setQueryData(queryKeys.profiles(), { profiles: [profile], groups: [], activeIds: [] });
    act(() => useUiStore.setState({ dialog: null }));
    act(() => void useUiStore.getState().openDialog({ type: "create-bucket" }));
    expect(field("Region").value).toBe("eu-west-1");
    type(field("Bucket name"), "fresh");
    fireEvent.click(submitButton("Create"));
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(callsOf("create_bucket")[0].args).toEqual({ profileId: "p", name: "fresh", region: "eu-west-1" });
    expect(toast.success).toHaveBeenCalledWith("Created bucket fresh", expect.anything());
  });

  it("a connection with an endpoint shows no region field", async () => {
    const r = renderWithProviders(<DialogHost />);
    r.client.setQueryData(queryKeys.profiles(), { profiles: [{ ...profile, endpoint: "http://127.0.0.1:9000" }], groups: [], activeIds: [] });
    act(() => void useUiStore.getState().openDialog({ type: "create-bucket" }));
    expect(screen.queryByLabelText("Region")).toBeNull();
  });
});

describe("delete bucket", () => {
  it.each([
    ["b", false],
    ["b ", true],
    ["B", true],
  ])("typed %j disables Delete bucket: %s", (typed, disabled) => {
    open({ type: "delete-bucket", bucket: "b" });
    type(field("Type b to confirm"), typed);
    expect(submitButton("Delete bucket").disabled).toBe(disabled);
  });

  it("deleting the open bucket returns to the bucket list", async () => {
    fake.handlers.delete_bucket = () => null;
    open({ type: "delete-bucket", bucket: "b" });
    type(field("Type b to confirm"), "b");
    fireEvent.click(submitButton("Delete bucket"));
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(callsOf("delete_bucket")[0].args).toEqual({ profileId: "p", name: "b", confirmName: "b" });
    expect(useNavigationStore.getState().location).toEqual({ profileId: "p", bucket: null, prefix: "" });
    expect(toast.success).toHaveBeenCalledWith("Deleted bucket b", expect.anything());
  });
});

describe("upload confirmation", () => {
  it("lists 50 of 51 dropped names, then the rest as a count", () => {
    const paths = Array.from({ length: 51 }, (_, i) => (i % 2 ? `C:\\x\\f${i}.txt` : `/home/u/f${i}.txt`));
    open({ type: "upload-confirm", paths, bucket: "b", prefix: "in/" });
    expect(screen.getByText("Upload 51 items?")).toBeTruthy();
    expect(screen.getByText("Destination: b/in/")).toBeTruthy();
    const items = screen.getByRole("list", { name: "Files to upload" }).querySelectorAll("li");
    expect(items.length).toBe(51);
    expect([items[0].textContent, items[1].textContent, items[50].textContent]).toEqual(["f0.txt", "f1.txt", "and 1 more"]);
  });

  it("one path is named in the title; Upload closes first", () => {
    open({ type: "upload-confirm", paths: ["/tmp/a b.png"], bucket: "b", prefix: "" });
    expect(screen.getByText("Upload \u201ca b.png\u201d?")).toBeTruthy();
    fireEvent.click(submitButton("Upload"));
    expect(useUiStore.getState().dialog).toBeNull();
  });
});

describe("copy and move", () => {
  it.each([
    [[{ key: "a/b/", size: 0 }], "b", "a/b/c/", { alreadyThere: false, insideItself: true }],
    [[{ key: "a/b/", size: 0 }], "b", "a/b", { alreadyThere: false, insideItself: true }],
    [[{ key: "a/b/", size: 0 }], "b", "a/", { alreadyThere: true, insideItself: false }],
    [[{ key: "x.txt", size: 1 }], "b", "", { alreadyThere: true, insideItself: false }],
    [[{ key: "a/b/", size: 0 }], "b", "a/bc/", { alreadyThere: false, insideItself: false }],
    [[{ key: "a/b/", size: 0 }], "other", "a/", {}],
  ])("%j into %s/%s", (items, dst, prefix, want) => expect(destinationProblem(items, "b", dst, prefix)).toEqual(want));

  it("shows the checks' texts and disables the verb", async () => {
    open({ type: "copy-move", mode: "copy", items: [{ key: "a/b/", size: 0 }], srcBucket: "b" });
    type(field("Destination prefix"), "a/b/c/");
    expect(screen.getByText("A folder cannot be placed inside itself.")).toBeTruthy();
    expect(submitButton("Copy").disabled).toBe(true);
    type(field("Destination prefix"), "a/");
    expect(screen.getByText("Choose a different folder: items are already there.")).toBeTruthy();
    type(field("Destination prefix"), "z");
    expect(screen.getByText("Destination: b/z/")).toBeTruthy();
    expect(submitButton("Copy").disabled).toBe(false);
  });

  it("a move across buckets waits for consent; choosing another bucket unticks it", async () => {
    fake.handlers.list_buckets = () => ({ buckets: [{ name: "b" }, { name: "other" }, { name: "third" }], listDenied: false });
    fake.handlers.enqueue_copy = () => "batch";
    open({ type: "copy-move", mode: "move", items: [{ key: "docs/x.txt", size: 3 }], srcBucket: "b" });
    fireEvent.click(await screen.findByRole("option", { name: "other" }));
    expect(field("Destination prefix").value).toBe("");
    const consent = () => screen.getByRole("checkbox");
    expect(submitButton("Move").disabled).toBe(true);
    fireEvent.click(consent());
    expect(submitButton("Move").disabled).toBe(false);
    fireEvent.click(screen.getByRole("option", { name: "third" }));
    expect(consent().getAttribute("aria-checked")).toBe("false");
    expect(submitButton("Move").disabled).toBe(true);
    fireEvent.click(consent());
    fireEvent.click(submitButton("Move"));
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(callsOf("enqueue_copy")[0].args).toEqual({
      args: { profileId: "p", srcBucket: "b", items: [{ key: "docs/x.txt", size: 3 }], dstBucket: "third", dstPrefix: "", mode: "move", conflict: "skip", confirmCrossBucket: true },
    });
    expect(useUiStore.getState().transferPanelOpen).toBe(true);
  });

  it("lists the destination's subfolders one page deep and takes a clicked one", async () => {
    fake.handlers.list_objects = (a) => ({ folders: a.prefix === "" ? ["in/", "out/"] : [], objects: [], nextToken: "t" });
    open({ type: "copy-move", mode: "copy", items: [{ key: "docs/x.txt", size: 3 }], srcBucket: "b" });
    type(field("Destination prefix"), "");
    fireEvent.click(await screen.findByRole("button", { name: "out" }));
    expect(field("Destination prefix").value).toBe("out/");
    expect(await screen.findByText("No subfolders.")).toBeTruthy();
    expect(callsOf("list_objects").map((c) => c.args)).toContainEqual({ profileId: "p", bucket: "b", prefix: "", token: null, maxKeys: 1000 });
    fireEvent.click(screen.getByRole("button", { name: "Up one level" }));
    expect(field("Destination prefix").value).toBe("");
  });

  it("with bucket listing refused the destination bucket is typed", async () => {
    fake.handlers.list_buckets = () => ({ buckets: [], listDenied: true });
    open({ type: "copy-move", mode: "copy", items: [{ key: "x", size: 1 }], srcBucket: "b" });
    expect(await screen.findByText("Bucket listing isn't permitted. Enter a name:")).toBeTruthy();
    type(field("Destination bucket"), " elsewhere ");
    expect(screen.getByText("Destination: elsewhere/docs/")).toBeTruthy();
  });
});

describe("delete", () => {
  it.each([
    [100, 0, false],
    [101, 0, true],
    [0, 1, true],
    [1, 1, true],
  ])("%i objects and %i folders need typing: %s", (objects, folders, want) => expect(needsTyping(objects, folders)).toBe(want));

  it.each([
    ["delete", true],
    ["  DELETE ", true],
    ["Delete", true],
    ["delet", false],
    ["delete it", false],
  ])("typed %j confirms: %s", (typed, want) => expect(confirmed(typed)).toBe(want));

  it.each([
    [[{ prefix: "a/", objects: 1, bytes: 10, truncated: false }], "1 object (10 B)"],
    [[{ prefix: "a/", objects: 100000, bytes: 2048, truncated: true }], "100,000+ objects (2 KB+)"],
    [[{ prefix: "a/", objects: 2, bytes: 1024, truncated: false }, { prefix: "b/", objects: 3, bytes: 1024, truncated: false }], "5 objects (2 KB)"],
  ])("folder totals %j read %j", (summaries, want) => expect(folderTotalText(summaries)).toBe(want));

  it("100 plain objects delete without typing, clear the selection and open the transfers", async () => {
    fake.handlers.enqueue_delete = () => "job";
    useSelectionStore.setState({ selected: new Set(["k0"]) });
    const items = Array.from({ length: 100 }, (_, i) => ({ key: `docs/k${i}`, size: 1 }));
    open({ type: "delete", items });
    expect(screen.getByText("Delete 100 items?")).toBeTruthy();
    expect(screen.getByText("100 selected objects")).toBeTruthy();
    expect(screen.queryByLabelText("Type delete to confirm")).toBeNull();
    await screen.findByText(/Versioning is enabled on this bucket/);
    fireEvent.click(submitButton("Delete"));
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(callsOf("enqueue_delete")[0].args).toEqual({ profileId: "p", bucket: "b", keys: items.map((i) => i.key), prefixes: [], confirmedBucket: "b" });
    expect(useSelectionStore.getState().selected.size).toBe(0);
    expect(useUiStore.getState().transferPanelOpen).toBe(true);
  });

  it("a folder is counted before Delete works, needs typing, and closing cancels the count", async () => {
    const count = deferred<unknown[]>();
    fake.handlers.summarize_prefixes = () => count.promise;
    fake.handlers.bucket_versioning = () => {
      throw { code: "access_denied", message: "no", retryable: false };
    };
    open({ type: "delete", items: [{ key: "docs/old/", size: 0 }] });
    expect(screen.getByText("Delete \u201cold\u201d?")).toBeTruthy();
    expect(screen.getByTestId("folder-total").textContent).toBe("1 folder, expanded recursively:  counting…");
    type(field("Type delete to confirm"), "delete");
    expect(submitButton("Delete").disabled).toBe(true);
    await screen.findByText(/The versioning status couldn't be checked/);
    count.resolve([{ prefix: "docs/old/", objects: 100000, bytes: 5 * 1024 ** 3, truncated: true }]);
    await waitFor(() => expect(screen.getByTestId("folder-total").textContent).toBe("1 folder, expanded recursively: 100,000+ objects (5 GB+)"));
    expect(submitButton("Delete").disabled).toBe(false);
    type(field("Type delete to confirm"), "dele");
    expect(submitButton("Delete").disabled).toBe(true);
    const scanId = callsOf("summarize_prefixes")[0].args.scanId;
    expect(callsOf("summarize_prefixes")[0].args).toMatchObject({ profileId: "p", bucket: "b", prefixes: ["docs/old/"] });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(callsOf("cancel_scan")[0].args).toEqual({ scanId });
  });

  it("a failed count says so instead of showing zero, and typing still allows the delete", async () => {
    fake.handlers.summarize_prefixes = () => {
      throw { code: "access_denied", message: "Access denied.", retryable: false };
    };
    fake.handlers.enqueue_delete = () => "job";
    open({ type: "delete", items: [{ key: "docs/a/", size: 0 }, { key: "docs/b/", size: 0 }, { key: "docs/c/", size: 0 }, { key: "docs/d/", size: 0 }, { key: "docs/f.txt", size: 2 }] });
    await waitFor(() => expect(screen.getByTestId("folder-total").textContent).toBe("4 folders, expanded recursively: the contents could not be counted"));
    expect(toast.error).toHaveBeenCalledWith("Could not count the folder contents", expect.anything());
    expect(screen.getByText(/Every object whose key starts with/).textContent).toBe(
      "Every object whose key starts with docs/a/, docs/b/, docs/c/ and 1 more will be deleted, including objects added while the deletion runs.",
    );
    type(field("Type delete to confirm"), "delete");
    fireEvent.click(submitButton("Delete"));
    await waitFor(() => expect(callsOf("enqueue_delete").length).toBe(1));
    expect(callsOf("enqueue_delete")[0].args).toMatchObject({ keys: ["docs/f.txt"], prefixes: ["docs/a/", "docs/b/", "docs/c/", "docs/d/"] });
  });

  it("a refused delete keeps the dialog and the typed text", async () => {
    fake.handlers.summarize_prefixes = () => [{ prefix: "docs/a/", objects: 1, bytes: 1, truncated: false }];
    fake.handlers.enqueue_delete = () => {
      throw { code: "invalid_input", message: "Nothing is selected.", retryable: false };
    };
    open({ type: "delete", items: [{ key: "docs/a/", size: 0 }] });
    await screen.findByText(/1 object \(1 B\)/);
    type(field("Type delete to confirm"), "delete");
    fireEvent.click(submitButton("Delete"));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith("Could not start deleting", expect.objectContaining({ description: "Nothing is selected." })));
    expect(field("Type delete to confirm").value).toBe("delete");
    expect(submitButton("Delete").disabled).toBe(false);
  });
});

describe("share", () => {
  it("starts at the stored expiry even when no entry matches it, and creates the link for it", async () => {
    fake.handlers.presign_url = () => ({ url: "https://x/y?sig", method: "GET", expiresAt: "2030-01-01T00:00:00Z", warning: "Temporary." });
    fake.handlers.copy_sensitive = () => null;
    open({ type: "share", key: "docs/r.pdf" }, { security: { presignDefaultSecs: 7200, clipboardClearSecs: 0 } });
    expect(screen.getByText("Share \u201cr.pdf\u201d")).toBeTruthy();
    expect(screen.getByRole("combobox").textContent).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Create link" }));
    expect(await screen.findByLabelText("Presigned URL")).toBeTruthy();
    expect(callsOf("presign_url")[0].args).toEqual({ profileId: "p", bucket: "b", key: "docs/r.pdf", method: "get", expiresSecs: 7200, contentType: null });
    expect(screen.getByText("Temporary.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Copy link" }));
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith("Link copied", { description: undefined }));
    expect(callsOf("copy_sensitive")[0].args).toEqual({ text: "https://x/y?sig", clearAfterSecs: 0 });
  });

  it("without cached settings: 1 hour, clearing after 60 s; switching to PUT discards the link", async () => {
    fake.handlers.presign_url = (a) => ({ url: `https://x/${a.method}`, method: "GET", expiresAt: "2030-01-01T00:00:00Z", warning: null });
    fake.handlers.copy_sensitive = () => null;
    open({ type: "share", key: "r.pdf" });
    expect(screen.getByRole("combobox").textContent).toBe("1 hour");
    fireEvent.click(screen.getByRole("button", { name: "Create link" }));
    await screen.findByLabelText("Presigned URL");
    fireEvent.click(screen.getByRole("button", { name: "Copy link" }));
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith("Link copied", { description: "The clipboard will be cleared in 60 seconds." }));
    fireEvent.click(screen.getByRole("radio", { name: "Upload / replace (PUT)" }));
    expect(screen.queryByLabelText("Presigned URL")).toBeNull();
    expect(screen.getByText(/lets anyone who has it upload to this key/)).toBeTruthy();
  });
});

describe("bucket properties", () => {
  it.each([
    [{ status: "value", value: "AES256" }, { text: "AES256", tone: "normal" }],
    [{ status: "not-configured" }, { text: "Not configured", tone: "muted" }],
    [{ status: "denied" }, { text: "Not permitted to read", tone: "muted" }],
    [{ status: "unsupported" }, { text: "Not supported by this provider", tone: "muted" }],
    [{ status: "error", value: "Boom." }, { text: "Boom.", tone: "error" }],
  ] as const)("probe %j shows %j", (probe, want) => expect(bucketProbeText(probe)).toEqual(want));

  it("shows the rows and aborts an incomplete upload", async () => {
    fake.handlers.bucket_info = () => ({
      name: "b",
      region: "eu-west-1",
      versioning: { status: "value", value: "Enabled" },
      encryption: { status: "denied" },
      objectLock: { status: "not-configured" },
    });
    let uploads = [{ key: "big.iso", uploadId: "u1", initiated: null, storageClass: null }];
    fake.handlers.list_multipart_uploads = () => uploads;
    fake.handlers.abort_multipart_upload = () => {
      uploads = [];
      return null;
    };
    open({ type: "bucket-info", bucket: "b" });
    expect(await screen.findByText("Not permitted to read")).toBeTruthy();
    expect(screen.getByText("Enabled")).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "Abort upload of big.iso" }));
    expect(await screen.findByText("None.")).toBeTruthy();
    expect(callsOf("abort_multipart_upload")[0].args).toEqual({ profileId: "p", bucket: "b", key: "big.iso", uploadId: "u1" });
    expect(toast.success).toHaveBeenCalledWith("Incomplete upload removed", expect.anything());
  });
});

describe("dialog host", () => {
  it("a request replacing one of the same type starts a fresh dialog", () => {
    open({ type: "rename", key: "a.txt", size: 1 });
    type(field("New name"), "typed");
    act(() => void useUiStore.getState().openDialog({ type: "rename", key: "b.txt", size: 1 }));
    expect(field("New name").value).toBe("b.txt");
  });
});

describe("busy while the command runs", () => {
  // [dialog, command, the submit button's label, how to make the form submittable]
  const cases: [string, DialogType, string, string, () => void][] = [
    ["new folder", { type: "new-folder" }, "create_folder", "Create", () => {}],
    ["rename", { type: "rename", key: "a.txt", size: 1 }, "enqueue_rename", "Rename", () => type(field("New name"), "b.txt")],
    ["create bucket", { type: "create-bucket" }, "create_bucket", "Create", () => type(field("Bucket name"), "fresh")],
    ["delete bucket", { type: "delete-bucket", bucket: "b" }, "delete_bucket", "Delete bucket", () => type(field("Type b to confirm"), "b")],
    ["copy", { type: "copy-move", mode: "copy", items: [{ key: "x.txt", size: 1 }], srcBucket: "b" }, "enqueue_copy", "Copy", () => {}],
    ["delete", { type: "delete", items: [{ key: "docs/x.txt", size: 1 }] }, "enqueue_delete", "Delete", () => {}],
  ];
  it.each(cases)("%s: not dismissable, then idle again with its input after a failure", async (_name, dialog, cmd, label, fill) => {
    const answer = deferred<unknown>();
    fake.handlers[cmd] = () => answer.promise;
    open(dialog);
    fill();
    const typed = [...document.querySelectorAll<HTMLInputElement>('[role="dialog"] input')].map((i) => i.value);
    await waitFor(() => expect(submitButton(label).disabled).toBe(false));
    fireEvent.click(submitButton(label));
    await waitFor(() => expect(submitButton(label).getAttribute("aria-busy")).toBe("true"));
    expect(submitButton(label).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(useUiStore.getState().openDialog({ type: "open-bucket" })).toBe(false);
    expect(useUiStore.getState().dialog).toBe(dialog);
    answer.reject({ code: "network", message: "Could not reach the storage endpoint.", retryable: true });
    await waitFor(() => expect(submitButton(label).disabled).toBe(false));
    expect(useUiStore.getState()).toMatchObject({ dialog, dialogBusy: false });
    expect([...document.querySelectorAll<HTMLInputElement>('[role="dialog"] input')].map((i) => i.value)).toEqual(typed);
    expect(vi.mocked(toast.error).mock.calls[0][1]).toMatchObject({ description: "Could not reach the storage endpoint." });
  });
});
