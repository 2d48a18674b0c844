import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The engine's library must never be loaded by the window's side: it would draw on the window's thread.
const lib = vi.hoisted(() => ({ loaded: false }));
vi.mock("pdfjs-dist", () => {
  lib.loaded = true;
  return {};
});
import { createPdfEngine } from "./pdfEngine";
import { drawPdfPages, PdfPreviewError } from "./pdfPages";

// Dedicated workers as the page makes them: terminate() is what stops a drawing that never ends.
class FakeWorker extends EventTarget {
  static made: FakeWorker[] = [];
  terminated = 0;
  posted: { message: Record<string, unknown>; transfer: Transferable[] }[] = [];
  constructor(
    public url: string | URL,
    public options: WorkerOptions,
  ) {
    super();
    FakeWorker.made.push(this);
  }
  postMessage(message: Record<string, unknown>, transfer: Transferable[] = []) {
    this.posted.push({ message, transfer });
  }
  terminate() {
    this.terminated++;
  }
  answer(data: unknown) {
    this.dispatchEvent(new MessageEvent("message", { data }));
  }
}
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  FakeWorker.made = [];
  lib.loaded = false;
  vi.stubGlobal("Worker", FakeWorker);
});
afterEach(() => vi.unstubAllGlobals());

describe("createPdfEngine", () => {
  it("opens, measures and draws through a module worker of its own, and destroy() terminates it", async () => {
    const engine = createPdfEngine();
    const [w] = FakeWorker.made;
    expect(w.options.type).toBe("module");
    expect(String(w.url)).toMatch(/pdfDrawWorker/);
    const bytes = new Uint8Array([1, 2, 3]);
    const opening = engine.open(bytes);
    // The bytes are handed over, not copied.
    expect(w.posted[0].message).toMatchObject({ op: "open", bytes });
    expect(w.posted[0].transfer).toEqual([bytes.buffer]);
    // The engine's own messages on the worker are not answers.
    w.answer({ targetName: "main", action: "ready", data: null });
    w.answer({ pdfDrawing: 1, id: w.posted[0].message.id, ok: true, value: { numPages: 7 } });
    const doc = await opening;
    expect(doc.numPages).toBe(7);
    const paging = doc.page(2);
    w.answer({ pdfDrawing: 1, id: w.posted[1].message.id, ok: true, value: { width: 612, height: 792 } });
    const page = await paging;
    expect([page.width, page.height]).toEqual([612, 792]);
    const drawing = page.draw(0.5);
    expect(w.posted[2].message).toMatchObject({ op: "draw", n: 2, scale: 0.5 });
    w.answer({ pdfDrawing: 1, id: w.posted[2].message.id, ok: true, value: "data:image/png;base64,AAAA" });
    expect(await drawing).toBe("data:image/png;base64,AAAA");
    // A drawing under way when the engine is destroyed ends there.
    const cut = page.draw(1);
    engine.destroy();
    expect(w.terminated).toBe(1);
    await expect(cut).rejects.toBeInstanceOf(PdfPreviewError);
    await expect(doc.page(1)).rejects.toBeInstanceOf(PdfPreviewError);
    expect(lib.loaded).toBe(false);
  });

  it.each<[string, (w: FakeWorker) => void, string]>([
    ["a worker that fails to start", (w) => w.dispatchEvent(new Event("error")), "The PDF viewer could not be started."],
    [
      "a file with a password",
      (w) => w.answer({ pdfDrawing: 1, id: w.posted[0].message.id, ok: false, error: { name: "PasswordException", message: "No password given" } }),
      "This PDF is protected by a password.",
    ],
    [
      "a damaged file",
      (w) => w.answer({ pdfDrawing: 1, id: w.posted[0].message.id, ok: false, error: { name: "InvalidPDFException", message: "Invalid PDF structure." } }),
      "This PDF could not be shown: Invalid PDF structure.",
    ],
  ])("%s fails the drawing with a readable reason", async (_n, fail, text) => {
    const drawing = drawPdfPages(new Uint8Array([1]), createPdfEngine(), { shownWidth: 268, pixelRatio: 1 });
    await flush();
    fail(FakeWorker.made[0]);
    await expect(drawing).rejects.toThrow(text);
    expect(FakeWorker.made[0].terminated).toBe(1);
  });
});
