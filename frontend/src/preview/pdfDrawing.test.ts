import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The engine's library is a stand-in: a document of two pages of 612 x 792 units.
const lib = vi.hoisted(() => ({
  order: [] as string[],
  options: null as Record<string, unknown> | null,
  opened: null as (() => Promise<unknown>) | null,
  rendered: [] as { canvas: { width: number; height: number }; scale: number }[],
  cleaned: 0,
}));
vi.mock("pdfjs-dist", () => ({
  AnnotationMode: { ENABLE: 1 },
  getDocument: (options: Record<string, unknown>) => {
    lib.order.push("getDocument");
    lib.options = options;
    const page = {
      getViewport: ({ scale }: { scale: number }) => ({ width: 612 * scale, height: 792 * scale, scale }),
      render: ({ canvas, viewport }: { canvas: { width: number; height: number }; viewport: { scale: number } }) => {
        lib.rendered.push({ canvas: { width: canvas.width, height: canvas.height }, scale: viewport.scale });
        return { promise: Promise.resolve() };
      },
      cleanup: () => void lib.cleaned++,
    };
    return { promise: lib.opened ? lib.opened() : Promise.resolve({ numPages: 2, getPage: async () => page }) };
  },
}));
import { ANSWER_MARK, serveDrawing, type DrawAnswer } from "./pdfDrawing";

class FakeOffscreenCanvas {
  constructor(
    public width: number,
    public height: number,
  ) {}
  getContext() {
    return {};
  }
  async convertToBlob(o: { type: string }) {
    return new Blob(["png"], { type: o.type });
  }
}

// The worker's scope: requests are dispatched to it, answers collected.
function scope() {
  const target = new EventTarget();
  const answers: DrawAnswer[] = [];
  serveDrawing(
    { addEventListener: (t, l) => target.addEventListener(t, l as EventListener), postMessage: (a) => void answers.push(a) },
    async () => void lib.order.push("parser"),
  );
  const ask = async (req: Record<string, unknown>) => {
    const before = answers.length;
    target.dispatchEvent(new MessageEvent("message", { data: req }));
    await vi.waitFor(() => expect(answers.length).toBe(before + 1));
    return answers[before];
  };
  return { ask, answers, target };
}

beforeEach(() => {
  Object.assign(lib, { order: [], options: null, opened: null, rendered: [], cleaned: 0 });
  vi.stubGlobal("OffscreenCanvas", FakeOffscreenCanvas);
  vi.stubGlobal(
    "FileReaderSync",
    class {
      readAsDataURL(b: Blob) {
        return `data:${b.type};base64,cG5n`;
      }
    },
  );
});
afterEach(() => vi.unstubAllGlobals());

describe("serveDrawing (the worker's side)", () => {
  it("loads the parser beside itself, then opens with no evaluation, no wasm, fonts as paths and no drawing elsewhere", async () => {
    const { ask } = scope();
    expect(await ask({ id: 1, op: "open", bytes: new Uint8Array([1]) })).toEqual({ pdfDrawing: ANSWER_MARK, id: 1, ok: true, value: { numPages: 2 } });
    expect(lib.order).toEqual(["parser", "getDocument"]);
    const o = lib.options!;
    expect(o).toMatchObject({ isEvalSupported: false, useWasm: false, disableFontFace: true, useSystemFonts: false, enableXfa: false, disableWorkerRendering: true });
    for (const key of ["cMapUrl", "standardFontDataUrl", "wasmUrl"]) expect(o[key]).toMatch(/^\/assets\/pdfjs\/[a-z_]+\/$/);
    // Every canvas of the engine is one of the worker's, and its colour filters need no document.
    const Canvases = o.CanvasFactory as new () => { create(w: number, h: number): { canvas: unknown } };
    expect(new Canvases().create(3, 4).canvas).toBeInstanceOf(FakeOffscreenCanvas);
    const Filters = o.FilterFactory as new () => { addFilter(): string; addLuminosityFilter(): string };
    expect([new Filters().addFilter(), new Filters().addLuminosityFilter()]).toEqual(["none", "none"]);
  });

  it("measures a page and draws it at the asked scale as a PNG picture", async () => {
    const { ask } = scope();
    await ask({ id: 1, op: "open", bytes: new Uint8Array([1]) });
    expect((await ask({ id: 2, op: "page", n: 2 })).ok && lib.rendered.length === 0).toBe(true);
    expect(await ask({ id: 3, op: "draw", n: 2, scale: 0.5 })).toEqual({ pdfDrawing: ANSWER_MARK, id: 3, ok: true, value: "data:image/png;base64,cG5n" });
    expect(lib.rendered).toEqual([{ canvas: { width: 306, height: 396 }, scale: 0.5 }]);
    expect(lib.cleaned).toBe(1);
  });

  it("answers a failure with the engine's name for it and its message", async () => {
    lib.opened = () => Promise.reject(Object.assign(new Error("No password given"), { name: "PasswordException" }));
    const { ask } = scope();
    expect(await ask({ id: 1, op: "open", bytes: new Uint8Array([1]) })).toEqual({
      pdfDrawing: ANSWER_MARK,
      id: 1,
      ok: false,
      error: { name: "PasswordException", message: "No password given" },
    });
    expect((await ask({ id: 2, op: "page", n: 1 })).ok).toBe(false);
  });
});
