import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The engine's library is a stand-in: opening never ends unless a case says otherwise.
const lib = vi.hoisted(() => ({
  tasks: [] as { options: Record<string, unknown>; destroy: ReturnType<typeof vi.fn> }[],
  workers: [] as { port: unknown; destroy: ReturnType<typeof vi.fn> }[],
  opened: null as Promise<unknown> | null,
}));
vi.mock("pdfjs-dist", () => ({
  AnnotationMode: { ENABLE: 1 },
  PDFWorker: class {
    port: unknown;
    destroy = vi.fn();
    constructor({ port }: { port: unknown }) {
      this.port = port;
      lib.workers.push(this);
    }
  },
  getDocument: (options: Record<string, unknown>) => {
    const task = { options, destroy: vi.fn(async () => {}), promise: lib.opened ?? new Promise(() => {}) };
    lib.tasks.push(task);
    return task;
  },
}));
import { createPdfEngine } from "./pdfEngine";

// Dedicated workers as the page makes them: terminate() is what stops a parse that never ends.
class FakeWorker extends EventTarget {
  static made: FakeWorker[] = [];
  terminated = 0;
  constructor(
    public url: string | URL,
    public options: WorkerOptions,
  ) {
    super();
    FakeWorker.made.push(this);
  }
  terminate() {
    this.terminated++;
  }
}

beforeEach(() => {
  FakeWorker.made = [];
  lib.tasks = [];
  lib.workers = [];
  lib.opened = null;
  vi.stubGlobal("Worker", FakeWorker);
});
afterEach(() => vi.unstubAllGlobals());

describe("createPdfEngine", () => {
  it("parses in a module worker of its own that destroy() terminates", async () => {
    const engine = createPdfEngine();
    const [w] = FakeWorker.made;
    expect(w.options.type).toBe("module");
    expect(String(w.url)).toMatch(/pdf\.worker/);
    // The library gets that worker as its port, so it never falls back to parsing in the page.
    expect(lib.workers[0].port).toBe(w);
    void engine.open(new Uint8Array([1, 2, 3]));
    engine.destroy();
    expect(w.terminated).toBe(1);
    expect(lib.tasks[0].destroy).toHaveBeenCalled();
    expect(lib.workers[0].destroy).toHaveBeenCalled();
  });

  it("opens with no evaluation, no wasm, fonts drawn as paths and its data from the program's files", () => {
    void createPdfEngine().open(new Uint8Array([1]));
    const o = lib.tasks[0].options;
    expect(o).toMatchObject({ isEvalSupported: false, useWasm: false, disableFontFace: true, useSystemFonts: false, enableXfa: false });
    for (const key of ["cMapUrl", "standardFontDataUrl", "wasmUrl"]) expect(o[key]).toMatch(/^\/assets\/pdfjs\/[a-z_]+\/$/);
    expect(o.worker).toBe(lib.workers[0]);
  });

  it("a worker that fails to start fails the opening with a readable reason", async () => {
    const engine = createPdfEngine();
    const opening = engine.open(new Uint8Array([1]));
    FakeWorker.made[0].dispatchEvent(new Event("error"));
    await expect(opening).rejects.toThrow("The PDF viewer could not be started.");
    engine.destroy();
  });
});
