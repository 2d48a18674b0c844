import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";

// The PDF engine is a stand-in: each case says what opening a file does.
const pdf = vi.hoisted(() => ({
  open: (_bytes: Uint8Array): Promise<import("../preview/pdfPages").PdfDocument> =>
    Promise.resolve({ numPages: 1, page: async () => ({ width: 612, height: 792, draw: async () => "data:image/png;base64,AAAA" }) }),
  opened: [] as Uint8Array[],
  destroyed: 0,
}));
vi.mock("../preview/pdfEngine", () => ({
  createPdfEngine: () => ({
    open: (b: Uint8Array) => (pdf.opened.push(b), pdf.open(b)),
    destroy: () => void pdf.destroyed++,
  }),
}));
import type { BucketProbe, ObjectDetails } from "../lib/types";
import { useNavigationStore } from "../state/navigation";
import { queryKeys } from "../state/queryKeys";
import { useSelectionStore, useVisibleEntriesStore, type BrowserEntry } from "../state/selection";
import { ObjectPreview } from "../preview/ObjectPreview";
import { previewPlan, textPreview } from "../preview/previewModel";
import { bucketProbeText } from "../lib/bucketProbe";
import { metadataUpdate } from "./metadata";
import { PropertiesPanel } from "./PropertiesPanel";

const MB = 1024 * 1024;
const details = (over: Partial<ObjectDetails> = {}): ObjectDetails => ({
  key: "notes.txt",
  bucket: "b",
  region: "us-east-1",
  size: 5,
  lastModified: "2026-01-01T00:00:00Z",
  storageClass: "STANDARD",
  etag: '"abc"',
  etagIsMultipart: false,
  metadata: {},
  ...over,
});
const bytes = (text: string) => new TextEncoder().encode(text).buffer as ArrayBuffer;
// What preview_image answers: the declared size and flags (1: animated, 2: cut short), then the decoder's PNG.
const drawn = (width: number, height: number, flags = 0) => {
  const b = new Uint8Array(16);
  const v = new DataView(b.buffer);
  v.setUint32(0, width, true);
  v.setUint32(4, height, true);
  v.setUint32(8, flags, true);
  b.set([0x89, 0x50, 0x4e, 0x47], 12);
  return b.buffer;
};
const file = (key: string, size: number): BrowserEntry => ({ key, isFolder: key.endsWith("/"), size, lastModified: null, storageClass: null, etag: null });

describe("previewPlan", () => {
  it.each([
    ["10 MB log: the first 256 KiB of text", details({ key: "app.log", size: 10 * MB }), { kind: "text", maxBytes: 262_144, fetch: true }],
    ["30 MB PNG: too large", details({ key: "big.png", size: 30 * MB }), { kind: "image", tooLarge: true, fetch: false }],
    ["25 MiB PDF exactly: fetched", details({ key: "a.pdf", size: 25 * MB }), { kind: "pdf", tooLarge: false, fetch: true }],
    ["GLACIER restored", details({ storageClass: "GLACIER", restore: 'ongoing-request="false", expiry-date="x"' }), { archived: false, fetch: true }],
    ["GLACIER not restored", details({ storageClass: "GLACIER" }), { archived: true, fetch: false }],
    ["GLACIER_IR counts as archived", details({ storageClass: "GLACIER_IR" }), { archived: true, fetch: false }],
    ["restore under way", details({ storageClass: "DEEP_ARCHIVE", restore: 'ongoing-request="true"' }), { archived: true, fetch: false }],
    ["empty object", details({ size: 0 }), { fetch: false }],
    ["unknown type", details({ key: "x.bin" }), { kind: "none", fetch: false }],
  ])("%s", (_n, d, plan) => expect(previewPlan(d)).toMatchObject(plan));
});

describe("textPreview", () => {
  it.each([
    ["whole JSON is re-indented", '{"a":1}', details({ key: "a.json", size: 7 }), '{\n  "a": 1\n}', null],
    ["JSON by content type", '[1,2]', details({ key: "blob", size: 5, contentType: "application/json" }), "[\n  1,\n  2\n]", null],
    ["truncated JSON stays as fetched", '{"a":', details({ key: "a.json", size: 100 }), '{"a":', "First 5 B of 100 B"],
    ["JSON that does not parse stays", "{oops", details({ key: "a.json", size: 5 }), "{oops", null],
  ])("%s", (_n, text, d, shown, note) => expect(textPreview(bytes(text), d)).toEqual({ binary: false, text: shown, truncatedNote: note }));

  it("invalid UTF-8 sequences are replaced", () => {
    expect(textPreview(new Uint8Array([0x6f, 0xff, 0x6b]).buffer, details({ size: 3 }))).toEqual({ binary: false, text: "o\uFFFDk", truncatedNote: null });
  });

  it("a NUL among the first 4,096 bytes is binary; later it is not", () => {
    const early = new Uint8Array(5000).fill(65);
    early[4095] = 0;
    expect(textPreview(early.buffer, details({ size: 5000 }))).toEqual({ binary: true });
    const late = new Uint8Array(5000).fill(65);
    late[4096] = 0;
    expect(textPreview(late.buffer, details({ size: 5000 })).binary).toBe(false);
  });

  it("a 10 MB log fetched by its first 256 KiB says so", () => {
    expect(textPreview(new Uint8Array(262_144).fill(65).buffer, details({ key: "app.log", size: 10 * MB }))).toMatchObject({ truncatedNote: "First 256 KB of 10 MB" });
  });
});

describe("metadataUpdate", () => {
  it("drops blank keys, trims and lower-cases keys with the later pair winning, clears headers to null", () => {
    const u = metadataUpdate({
      contentType: "text/plain",
      cacheControl: "",
      contentDisposition: "  ",
      contentEncoding: "gzip",
      contentLanguage: "",
      pairs: [
        { key: " Color ", value: "red" },
        { key: "  ", value: "lost" },
        { key: "color", value: "blue" },
        { key: "Owner", value: "me" },
      ],
    });
    expect(u).toEqual({
      contentType: "text/plain",
      cacheControl: null,
      contentDisposition: null,
      contentEncoding: "gzip",
      contentLanguage: null,
      metadata: { color: "blue", owner: "me" },
    });
  });
});

describe("bucketProbeText", () => {
  it.each([
    [{ status: "value", value: "Enabled" }, { text: "Enabled", tone: "normal" }],
    [{ status: "not-configured" }, { text: "Not configured", tone: "muted" }],
    [{ status: "denied" }, { text: "Not permitted to read", tone: "muted" }],
    [{ status: "unsupported" }, { text: "Not supported by this provider", tone: "muted" }],
    [{ status: "error", value: "timed out" }, { text: "timed out", tone: "error" }],
  ] as [BucketProbe, unknown][])("%o", (probe, shown) => expect(bucketProbeText(probe)).toEqual(shown));
});

describe("PropertiesPanel and preview", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "docs/" }, back: [], forward: [] });
    useSelectionStore.setState({ selected: new Set(), anchor: null, focused: null });
    fake = installFakeBridge({ preview_object: () => bytes("hello"), cancel_scan: () => null });
    let n = 0;
    vi.spyOn(URL, "createObjectURL").mockImplementation(() => `blob:test/${++n}`);
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    removeFakeBridge();
    vi.restoreAllMocks();
  });
  const select = (entries: BrowserEntry[], keys: string[]) =>
    act(() => {
      useVisibleEntriesStore.getState().setVisible(entries);
      useSelectionStore.setState({ selected: new Set(keys) });
    });

  it("several selected entries show their count, folders and the files' total size", () => {
    renderWithProviders(<PropertiesPanel />);
    select([file("docs/a/", 0), file("docs/x.txt", 1024), file("docs/y.txt", 2048)], ["docs/a/", "docs/x.txt", "docs/y.txt"]);
    expect(screen.getByRole("group", { name: "Selected" }).textContent).toContain("3 items");
    expect(screen.getByRole("group", { name: "Folders" }).textContent).toContain("1");
    expect(screen.getByRole("group", { name: "Files size" }).textContent).toContain("3 KB");
  });

  it("a folder's size belongs to the folder shown: a late answer for another folder is dropped", async () => {
    let answer: (v: unknown) => void = () => {};
    fake.handlers.summarize_prefixes = () => new Promise((r) => (answer = r));
    renderWithProviders(<PropertiesPanel />);
    select([file("docs/a/", 0), file("docs/b/", 0)], ["docs/a/"]);
    fireEvent.click(screen.getByRole("button", { name: "Calculate size" }));
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === "summarize_prefixes")).toBe(true));
    expect(fake.calls.find((c) => c.cmd === "summarize_prefixes")!.args).toMatchObject({ bucket: "b", prefixes: ["docs/a/"] });
    select([file("docs/a/", 0), file("docs/b/", 0)], ["docs/b/"]);
    await act(async () => answer([{ prefix: "docs/a/", objects: 5, bytes: 10, truncated: false }]));
    expect(screen.queryByRole("group", { name: "Objects" })).toBeNull();
    fake.handlers.summarize_prefixes = () => [{ prefix: "docs/b/", objects: 100_000, bytes: 2048, truncated: true }];
    fireEvent.click(screen.getByRole("button", { name: "Calculate size" }));
    expect((await screen.findByRole("group", { name: "Objects" })).textContent).toContain("100,000+");
    expect(screen.getByRole("group", { name: "Total size" }).textContent).toContain("2 KB+ (stopped counting at 100,000 objects)");
  });

  it("one file: details, text preview, and metadata saved into the cached details", async () => {
    const d = details({ key: "docs/x.txt", metadata: { Color: "red" }, checksums: { sha256: "c2hh" } });
    fake.handlers.head_object = () => d;
    fake.handlers.update_object_metadata = (a) => ({ ...d, metadata: (a.update as { metadata: Record<string, string> }).metadata });
    const { client } = renderWithProviders(<PropertiesPanel />);
    select([file("docs/x.txt", 5)], ["docs/x.txt"]);
    expect((await screen.findByLabelText("Preview of docs/x.txt")).textContent).toBe("hello");
    expect(screen.getByRole("group", { name: "SHA-256" }).textContent).toContain("c2hh");
    expect(screen.getByRole("group", { name: "meta: Color" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Edit metadata" }));
    fireEvent.change(screen.getByLabelText("Metadata key 1"), { target: { value: "Shade" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByRole("form", { name: "Edit metadata" })).toBeNull());
    expect(fake.calls.find((c) => c.cmd === "update_object_metadata")!.args).toMatchObject({
      bucket: "b",
      key: "docs/x.txt",
      update: { metadata: { shade: "red" }, contentType: null },
    });
    expect((client.getQueryData(queryKeys.details("p", "b", "docs/x.txt")) as ObjectDetails).metadata).toEqual({ shade: "red" });
  });

  it("a failed save keeps the editor open with what was typed", async () => {
    fake.handlers.head_object = () => details({ key: "docs/x.txt" });
    fake.handlers.update_object_metadata = () => {
      throw { code: "access_denied", message: "no", retryable: false };
    };
    renderWithProviders(<PropertiesPanel />);
    select([file("docs/x.txt", 5)], ["docs/x.txt"]);
    fireEvent.click(await screen.findByRole("button", { name: "Edit metadata" }));
    fireEvent.change(screen.getByLabelText("Content-Type"), { target: { value: "text/csv" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === "update_object_metadata")).toBe(true));
    await waitFor(() => expect(screen.getByRole("button", { name: "Save" }).hasAttribute("disabled")).toBe(false));
    expect((screen.getByLabelText("Content-Type") as HTMLInputElement).value).toBe("text/csv");
  });

  it.each([
    ["another file", ["docs/y.txt"]],
    ["nothing", []],
    ["two files", ["docs/x.txt", "docs/y.txt"]],
    ["a folder", ["docs/a/"]],
  ])("the metadata editor closes when %s is selected, and stays closed when the file comes back", async (_, between) => {
    fake.handlers.head_object = (a) => details({ key: a.key as string });
    const entries = [file("docs/a/", 0), file("docs/x.txt", 5), file("docs/y.txt", 5)];
    renderWithProviders(<PropertiesPanel />);
    select(entries, ["docs/x.txt"]);
    fireEvent.click(await screen.findByRole("button", { name: "Edit metadata" }));
    fireEvent.change(screen.getByLabelText("Content-Type"), { target: { value: "text/csv" } });
    select(entries, between);
    await waitFor(() => expect(screen.queryByRole("form", { name: "Edit metadata" })).toBeNull());
    select(entries, ["docs/x.txt"]);
    expect(await screen.findByRole("button", { name: "Edit metadata" })).toBeTruthy();
    expect(screen.queryByRole("form", { name: "Edit metadata" })).toBeNull();
  });

  it("an image and an SVG show the decoder's picture and never fetch their bytes; an SVG's text is one press away; a PDF's first pages are drawn into a sandboxed frame with Open", async () => {
    const blobs: Blob[] = [];
    vi.mocked(URL.createObjectURL).mockImplementation((b) => {
      blobs.push(b as Blob);
      return `blob:test/${blobs.length}`;
    });
    const served = bytes("%PDF-1.4 ...");
    fake.handlers.preview_object = (a) => (String(a.key).endsWith(".pdf") ? served : bytes('<svg onload="x()"/>'));
    fake.handlers.preview_image = () => drawn(1600, 1200);
    renderWithProviders(
      <>
        <ObjectPreview profileId="p" details={details({ key: "pic.png", size: 10 })} />
        <ObjectPreview profileId="p" details={details({ key: "doc.pdf", size: 10, contentType: "text/html" })} />
        <ObjectPreview profileId="p" details={details({ key: "pic.svg", size: 19 })} />
      </>,
    );
    const img = (await screen.findByRole("img", { name: "Preview of pic.png" })) as HTMLImageElement;
    expect(img.getAttribute("src")).toMatch(/^blob:test\//);
    expect(await screen.findByRole("img", { name: "Preview of pic.svg" })).toBeTruthy();
    // The decoder draws for the panel's box, in device pixels: 288 CSS pixels high.
    const drawing = fake.calls.filter((c) => c.cmd === "preview_image");
    expect(drawing.map((c) => c.args.key)).toEqual(["pic.png", "pic.svg"]);
    expect(drawing[0].args).toMatchObject({ profileId: "p", bucket: "b", height: 288 * (globalThis.devicePixelRatio || 1) });
    expect(drawing[0].args.requestId).not.toBe(drawing[1].args.requestId);
    const frame = (await screen.findByTitle("Preview of doc.pdf")) as HTMLIFrameElement;
    expect(frame.tagName).toBe("IFRAME");
    expect(frame.getAttribute("sandbox")).toBe("");
    expect(screen.getAllByRole("button", { name: "Open with default app" })).toHaveLength(1);
    // The pictures are the decoder's PNGs; the frame shows a document of pictures written by the page.
    expect(blobs.map((b) => b.type)).toEqual(["image/png", "image/png"]);
    expect(frame.hasAttribute("src")).toBe(false);
    const page = frame.getAttribute("srcdoc")!;
    expect(page).toContain('<img src="data:image/png;base64,AAAA"');
    expect(page).not.toMatch(/<script/i);
    expect(document.querySelector("object, embed")).toBeNull();
    expect(fake.calls.filter((c) => c.cmd === "preview_object").map((c) => [c.args.key, c.args.maxBytes])).toEqual([["doc.pdf", 26_214_400]]);
    // The SVG's text, fetched as a text preview, and back to its picture.
    fireEvent.click(screen.getByRole("button", { name: "Show as text" }));
    expect((await screen.findByLabelText("Preview of pic.svg")).textContent).toBe('<svg onload="x()"/>');
    expect(fake.calls.filter((c) => c.cmd === "preview_object").at(-1)!.args).toMatchObject({ key: "pic.svg", maxBytes: 262_144 });
    fireEvent.click(screen.getByRole("button", { name: "Show as picture" }));
    expect(await screen.findByRole("img", { name: "Preview of pic.svg" })).toBeTruthy();
    // The engine got a copy: the cached bytes stay readable for the next time the file is shown.
    expect(pdf.opened.at(-1)!.buffer).not.toBe(served);
    expect(served.byteLength).toBe(12);
    expect(pdf.destroyed).toBeGreaterThan(0);
  });

  it("an image listed with its ETag is drawn while its details load, and not asked for again when they arrive", async () => {
    let answer: (d: ObjectDetails) => void = () => {};
    fake.handlers.head_object = () => new Promise<ObjectDetails>((r) => (answer = r));
    fake.handlers.preview_image = () => drawn(300, 225);
    renderWithProviders(<PropertiesPanel />);
    const listed = (key: string, over: Partial<BrowserEntry> = {}) => ({ ...file(key, 1000), etag: '"e1"', ...over });
    select([listed("docs/a.jpg"), listed("docs/cold.jpg", { storageClass: "GLACIER" }), listed("docs/n.txt")], ["docs/a.jpg"]);
    expect(await screen.findByRole("img", { name: "Preview of docs/a.jpg" })).toBeTruthy();
    expect(screen.getByLabelText("Loading details")).toBeTruthy();
    await act(async () => answer(details({ key: "docs/a.jpg", size: 1000, etag: '"e1"', contentType: "image/jpeg" })));
    expect(await screen.findByText("image/jpeg")).toBeTruthy();
    expect(screen.getByRole("img", { name: "Preview of docs/a.jpg" })).toBeTruthy();
    expect(fake.calls.filter((c) => c.cmd === "preview_image").map((c) => c.args.key)).toEqual(["docs/a.jpg"]);
    // What the listing cannot settle waits for the details: an archived image, a file not an image.
    for (const key of ["docs/cold.jpg", "docs/n.txt"]) {
      select([listed(key, key === "docs/cold.jpg" ? { storageClass: "GLACIER" } : {})], [key]);
      await waitFor(() => expect(screen.getByLabelText("Loading details")).toBeTruthy());
      expect(screen.queryByRole("img", { name: `Preview of ${key}` })).toBeNull();
    }
    expect(fake.calls.filter((c) => c.cmd === "preview_image")).toHaveLength(1);
    expect(fake.calls.filter((c) => c.cmd === "preview_object")).toHaveLength(0);
  });

  it("an animation shows its first frame and says so", async () => {
    fake.handlers.preview_image = () => drawn(64, 48, 1);
    renderWithProviders(<ObjectPreview profileId="p" details={details({ key: "loop.gif", size: 10 })} />);
    expect(await screen.findByRole("img", { name: "Preview of loop.gif" })).toBeTruthy();
    expect(screen.getByText("Animated image: first frame shown")).toBeTruthy();
  });

  it.each([
    ["a decode", "slow.png", "preview_image"],
    ["a text's download", "slow.txt", "preview_object"],
    ["a PDF's download", "slow.pdf", "preview_object"],
  ])("%s still running when the preview goes away is cancelled in the program", async (_n, key, cmd) => {
    fake.handlers[cmd] = () => new Promise<never>(() => {});
    fake.handlers.cancel_image_preview = () => null;
    const view = renderWithProviders(<ObjectPreview profileId="p" details={details({ key, size: 4 })} />);
    await screen.findByText(/Loading preview/);
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === cmd)).toBe(true));
    const id = fake.calls.find((c) => c.cmd === cmd)!.args.requestId;
    expect(id).toBeTruthy();
    view.unmount();
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === "cancel_image_preview").map((c) => c.args.requestId)).toEqual([id]));
  });

  it("an image cut short is shown and says so", async () => {
    fake.handlers.preview_image = () => drawn(640, 480, 2);
    renderWithProviders(<ObjectPreview profileId="p" details={details({ key: "cut.jpg", size: 10 })} />);
    expect(await screen.findByRole("img", { name: "Preview of cut.jpg" })).toBeTruthy();
    expect(screen.getByText("Incomplete image: the part that could be read is shown")).toBeTruthy();
    expect(screen.queryByText(/Animated image/)).toBeNull();
  });

  it.each<[string, string, string, boolean, boolean]>([
    // Too large for the decoder's limits: a plain note, not a failure's colour.
    ["an image too large for the decoder", "huge.gif", "This image is too large to preview (16384 × 16384).", false, false],
    ["a damaged image", "bad.png", "This image could not be shown: it is damaged or in a form Ostrel cannot decode.", true, false],
    // An SVG that cannot be drawn can still be read.
    ["an SVG too complex to draw", "nested.svg", "This image is too complex to draw.", true, true],
  ])("%s: the reason and Open, no picture", async (_n, key, message, alert, asText) => {
    fake.handlers.preview_image = () => Promise.reject({ code: "unsupported", message, retryable: false });
    fake.handlers.preview_object = () => bytes("<svg/>");
    renderWithProviders(<ObjectPreview profileId="p" details={details({ key, size: 6 })} />);
    expect(await screen.findByText(message)).toBeTruthy();
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(alert ? message : null);
    expect(screen.getByRole("button", { name: "Open with default app" })).toBeTruthy();
    expect(screen.queryByRole("img")).toBeNull();
    expect(!!screen.queryByRole("button", { name: "Show as text" })).toBe(asText);
    if (asText) {
      fireEvent.click(screen.getByRole("button", { name: "Show as text" }));
      expect((await screen.findByLabelText(`Preview of ${key}`)).textContent).toBe("<svg/>");
    }
  });

  it("a preview that takes a while says so after a moment, with a mark that stands still", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      fake.handlers.preview_image = () => new Promise<never>(() => {});
      fake.handlers.cancel_image_preview = () => null;
      renderWithProviders(<ObjectPreview profileId="p" details={details({ key: "slow.png", size: 4 })} />);
      const line = screen.getByText(/Loading preview…/);
      expect(line.className).toContain("invisible");
      await act(async () => void vi.advanceTimersByTime(450));
      expect(line.className).not.toContain("invisible");
      expect(document.querySelector(".animate-spin")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[string, () => Promise<never>, string]>([
    ["a damaged file", () => Promise.reject(new Error("Invalid PDF structure.")), "This PDF could not be shown: Invalid PDF structure."],
    ["a file with a password", () => Promise.reject(Object.assign(new Error("x"), { name: "PasswordException" })), "This PDF is protected by a password."],
  ])("%s: the reason and Open, no frame", async (_n, open, message) => {
    const before = pdf.open;
    pdf.open = open;
    try {
      renderWithProviders(<ObjectPreview profileId="p" details={details({ key: "doc.pdf", size: 10 })} />);
      expect((await screen.findByRole("alert")).textContent).toBe(message);
      expect(screen.getByRole("button", { name: "Open with default app" })).toBeTruthy();
      expect(document.querySelector("iframe")).toBeNull();
    } finally {
      pdf.open = before;
    }
  });

  it("a PDF selected again while its bytes are cached shows its pages without drawing them again", async () => {
    const doc = details({ key: "doc.pdf", size: 10 });
    const view = renderWithProviders(<ObjectPreview key="doc" profileId="p" details={doc} />);
    await screen.findByTitle("Preview of doc.pdf");
    const opened = pdf.opened.length;
    view.rerender(
      <QueryClientProvider client={view.client}>
        <ObjectPreview key="other" profileId="p" details={details()} />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(document.querySelector("iframe")).toBeNull());
    view.rerender(
      <QueryClientProvider client={view.client}>
        <ObjectPreview key="doc" profileId="p" details={doc} />
      </QueryClientProvider>,
    );
    expect(await screen.findByTitle("Preview of doc.pdf")).toBeTruthy();
    expect(pdf.opened.length).toBe(opened);
  });

  it("a PDF still drawing shows the loading line, and closing the preview stops its engine", async () => {
    const before = pdf.open;
    pdf.open = () => new Promise(() => {});
    try {
      const opened = pdf.opened.length;
      const view = renderWithProviders(<ObjectPreview profileId="p" details={details({ key: "doc.pdf", size: 10 })} />);
      await waitFor(() => expect(pdf.opened.length).toBe(opened + 1));
      expect(await screen.findByText(/Loading preview…/)).toBeTruthy();
      const destroyed = pdf.destroyed;
      view.unmount();
      await waitFor(() => expect(pdf.destroyed).toBe(destroyed + 1));
    } finally {
      pdf.open = before;
    }
  });

  it.each([
    ["a PDF", "doc.pdf"],
    ["an image", "pic.png"],
    ["a text", "notes.txt"],
  ])("%s whose download fails shows the failure, not the loading line", async (_n, key) => {
    fake.handlers.preview_object = () => Promise.reject({ code: "network", message: "The connection was reset.", retryable: true });
    fake.handlers.preview_image = fake.handlers.preview_object;
    const opened = pdf.opened.length;
    renderWithProviders(<ObjectPreview profileId="p" details={details({ key, size: 10 })} />);
    expect((await screen.findByRole("alert")).textContent).toBe("The connection was reset.");
    expect(screen.queryByText(/Loading preview…/)).toBeNull();
    expect(pdf.opened.length).toBe(opened);
  });

  it.each([
    [details({ key: "x.bin" }), "No preview for this file type."],
    [details({ storageClass: "GLACIER" }), "This object is in an archive storage class (GLACIER). Restore it before previewing."],
    [details({ size: 0 }), "Empty object (0 bytes)."],
    [details({ key: "big.png", size: 30 * MB }), "Too large to preview (30 MB). Previews are limited to 25 MB."],
    [details({ key: "scan.pdf", size: 200 * MB }), "Too large to preview (200 MB). Previews are limited to 25 MB."],
  ])("fetches nothing and says why: %#", (d, text) => {
    renderWithProviders(<ObjectPreview profileId="p" details={d} />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(fake.calls.filter((c) => c.cmd === "preview_object")).toHaveLength(0);
  });
});
