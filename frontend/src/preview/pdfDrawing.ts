// The PDF engine's side of the preview, run inside a module worker of our own: PDF.js parses and
// draws here, on canvases of the worker, so that nothing a file holds ever runs on the window's
// thread, and terminating the worker stops a drawing wherever it is.
//
// Nothing of the file runs as code: no document scripts (no scripting layer is loaded), no eval
// (the parser has no such path, and wasm, which would compile the file's functions, is off),
// embedded fonts are drawn as paths instead of being handed to a font engine, and annotations
// show only their stored appearance. Fonts, CMaps and image decoders come from the program's own
// embedded files.
import { AnnotationMode, getDocument, type PDFDocumentProxy, type PDFPageProxy } from "pdfjs-dist";
import { PDF_MAX_IMAGE_PIXELS } from "./pdfPages";

const FILES = "/assets/pdfjs/";
// The engine's parser, built with a limit on what one stream of a file may unpack to. It is
// loaded into this worker and runs beside the drawing (the engine's in-thread mode), so one
// terminate() stops both.
export const PARSER = `${FILES}pdf.worker.min.mjs`;

// Options the engine gets for every file.
export const DOCUMENT_OPTIONS = {
  isEvalSupported: false,
  useWasm: false,
  disableFontFace: true,
  useSystemFonts: false,
  enableXfa: false,
  stopAtErrors: false,
  maxImageSize: PDF_MAX_IMAGE_PIXELS,
  isOffscreenCanvasSupported: true,
  isImageDecoderSupported: false,
  disableWorkerRendering: true,
  cMapUrl: `${FILES}cmaps/`,
  cMapPacked: true,
  standardFontDataUrl: `${FILES}standard_fonts/`,
  wasmUrl: `${FILES}wasm/`,
  useWorkerFetch: true,
  disableRange: true,
  disableStream: true,
  disableAutoFetch: true,
  verbosity: 0,
} as const;

// What the page asks, and what it is answered (`pdfDrawing` tells our answers apart from the
// engine's own messages on the same worker).
export type DrawRequest =
  | { id: number; op: "open"; bytes: Uint8Array }
  | { id: number; op: "page"; n: number }
  | { id: number; op: "draw"; n: number; scale: number };
export type DrawAnswer =
  | { pdfDrawing: number; id: number; ok: true; value: unknown }
  | { pdfDrawing: number; id: number; ok: false; error: { name: string; message: string } };
export const ANSWER_MARK = 1;

type Canvas = { canvas: OffscreenCanvas | null; context: OffscreenCanvasRenderingContext2D | null };

// The engine's canvases, all of the worker.
class WorkerCanvasFactory {
  create(width: number, height: number): Canvas {
    if (!(width > 0 && height > 0)) throw new Error("Invalid canvas size");
    const canvas = new OffscreenCanvas(width, height);
    return { canvas, context: canvas.getContext("2d", { willReadFrequently: true }) };
  }
  reset(c: Canvas, width: number, height: number) {
    if (!c.canvas) throw new Error("Canvas is not specified");
    if (!(width > 0 && height > 0)) throw new Error("Invalid canvas size");
    c.canvas.width = width;
    c.canvas.height = height;
  }
  destroy(c: Canvas) {
    if (c.canvas) c.canvas.width = c.canvas.height = 0;
    c.canvas = null;
    c.context = null;
  }
  getNoAlphaContext(canvas: OffscreenCanvas) {
    return canvas.getContext("2d", { alpha: false, willReadFrequently: true });
  }
}

// The engine's colour filters need a document (SVG filters); a worker has none, so pages are
// drawn without them, as the engine's own worker drawing does.
class NoFilterFactory {
  addFilter() {
    return "none";
  }
  addHCMFilter() {
    return "none";
  }
  addAlphaFilter() {
    return "none";
  }
  addLuminosityFilter() {
    return "none";
  }
  addKnockoutFilter() {
    return "none";
  }
  addHighlightHCMFilter() {
    return "none";
  }
  addSelectionHCMFilter() {
    return "none";
  }
  addSelectionFilter() {
    return "none";
  }
  createSelectionStyle() {
    return null;
  }
  destroy() {}
}

// Workers read blobs synchronously.
declare const FileReaderSync: { new (): { readAsDataURL(blob: Blob): string } };

export interface DrawScope {
  addEventListener(type: "message", listener: (e: MessageEvent) => void): void;
  postMessage(answer: DrawAnswer): void;
}

// Answers the page's requests for one file. `loadParser` brings the parser into this worker.
export function serveDrawing(scope: DrawScope, loadParser: () => Promise<unknown>) {
  let doc: PDFDocumentProxy | null = null;
  const pages = new Map<number, PDFPageProxy>();
  const getPage = async (n: number) => {
    if (!doc) throw new Error("no document is open");
    let page = pages.get(n);
    if (!page) pages.set(n, (page = await doc.getPage(n)));
    return page;
  };
  const handle = async (req: DrawRequest): Promise<unknown> => {
    switch (req.op) {
      case "open": {
        await loadParser();
        const task = getDocument({ ...DOCUMENT_OPTIONS, data: req.bytes, CanvasFactory: WorkerCanvasFactory, FilterFactory: NoFilterFactory } as unknown as Parameters<typeof getDocument>[0]);
        doc = await task.promise;
        return { numPages: doc.numPages };
      }
      case "page": {
        const unit = (await getPage(req.n)).getViewport({ scale: 1 });
        return { width: unit.width, height: unit.height };
      }
      case "draw": {
        const page = await getPage(req.n);
        const viewport = page.getViewport({ scale: req.scale });
        const canvas = new OffscreenCanvas(Math.max(1, Math.floor(viewport.width)), Math.max(1, Math.floor(viewport.height)));
        try {
          await page.render({ canvas: canvas as unknown as HTMLCanvasElement, viewport, background: "#ffffff", annotationMode: AnnotationMode.ENABLE }).promise;
          return new FileReaderSync().readAsDataURL(await canvas.convertToBlob({ type: "image/png" }));
        } finally {
          page.cleanup();
          canvas.width = canvas.height = 0;
        }
      }
    }
  };
  scope.addEventListener("message", (e: MessageEvent) => {
    const req = e.data as DrawRequest | null;
    if (!req || typeof req.id !== "number" || typeof (req as { op?: unknown }).op !== "string") return;
    handle(req).then(
      (value) => scope.postMessage({ pdfDrawing: ANSWER_MARK, id: req.id, ok: true, value }),
      (err: unknown) => {
        const { name, message } = (err ?? {}) as { name?: unknown; message?: unknown };
        scope.postMessage({ pdfDrawing: ANSWER_MARK, id: req.id, ok: false, error: { name: typeof name === "string" ? name : "Error", message: typeof message === "string" ? message : "" } });
      },
    );
  });
}
