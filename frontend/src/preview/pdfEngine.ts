// The PDF engine of the preview, loaded only when a PDF is previewed: PDF.js parsing in a worker of
// our own files, drawing each page into a canvas of the page that the caller sized.
//
// Nothing of the file runs as code: no document scripts (no scripting layer is loaded), no eval
// (the parser has no such path, and wasm, which would compile the file's functions, is off),
// embedded fonts are drawn as paths instead of being handed to the web view's font engine, and
// annotations show only their stored appearance. Fonts, CMaps and image decoders come from the
// program's own embedded files.
import { AnnotationMode, getDocument, PDFWorker, type PDFDocumentProxy } from "pdfjs-dist";
import { PDF_MAX_IMAGE_PIXELS, PdfPreviewError, type PdfDocument, type PdfEngine } from "./pdfPages";

const FILES = "/assets/pdfjs/";
// The engine's worker, built with a limit on what one stream of a file may unpack to.
const WORKER = `${FILES}pdf.worker.min.mjs`;

// Options the engine gets for every file (exported for the tests).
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

function canvasImage(canvas: HTMLCanvasElement): Promise<string> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => {
      if (!blob) return reject(new Error("the page could not be drawn"));
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(new Error("the page could not be drawn"));
      reader.readAsDataURL(blob);
    }, "image/png");
  });
}

export function createPdfEngine(): PdfEngine {
  const worker = new Worker(WORKER, { type: "module", name: "pdf" });
  let failed: ((e: Error) => void) | null = null;
  const startFailure = new Promise<never>((_, reject) => {
    failed = reject;
  });
  startFailure.catch(() => {});
  worker.addEventListener("error", () => failed?.(new PdfPreviewError("The PDF viewer could not be started.")));
  const pdfWorker = new PDFWorker({ port: worker as unknown as null });
  let doc: PDFDocumentProxy | null = null;
  let task: ReturnType<typeof getDocument> | null = null;
  return {
    async open(bytes) {
      task = getDocument({ ...DOCUMENT_OPTIONS, data: bytes, worker: pdfWorker } as Parameters<typeof getDocument>[0]);
      doc = await Promise.race([task.promise, startFailure]);
      const opened = doc;
      const result: PdfDocument = {
        numPages: opened.numPages,
        async page(n) {
          const page = await opened.getPage(n);
          const unit = page.getViewport({ scale: 1 });
          return {
            width: unit.width,
            height: unit.height,
            async draw(scale) {
              const viewport = page.getViewport({ scale });
              const canvas = document.createElement("canvas");
              canvas.width = Math.max(1, Math.floor(viewport.width));
              canvas.height = Math.max(1, Math.floor(viewport.height));
              try {
                await page.render({ canvas, viewport, background: "#ffffff", annotationMode: AnnotationMode.ENABLE }).promise;
                return await canvasImage(canvas);
              } finally {
                page.cleanup();
                canvas.width = canvas.height = 0;
              }
            },
          };
        },
      };
      return result;
    },
    destroy() {
      // The worker goes first: a parse that never ends must not hold the window's engine.
      worker.terminate();
      void task?.destroy().catch(() => {});
      pdfWorker.destroy();
      doc = null;
    },
  };
}
