// The window's side of the PDF engine: a module worker of our own parses and draws the file (see
// pdfDrawing.ts) and answers each page as a PNG picture. The window's thread only passes the
// bytes in and the pictures out, so no file can hold it, and destroy() terminates the worker,
// which stops a drawing wherever it is.
import type { DrawAnswer, DrawRequest } from "./pdfDrawing";
import { PdfPreviewError, type PdfDocument, type PdfEngine } from "./pdfPages";

// A failure the worker answered, with the engine's name for it (a password, a damaged file).
class EngineError extends Error {
  constructor(name: string, message: string) {
    super(message);
    this.name = name;
  }
}

type Ask = { [K in DrawRequest["op"]]: Omit<Extract<DrawRequest, { op: K }>, "id"> }[DrawRequest["op"]];

export function createPdfEngine(): PdfEngine {
  const worker = new Worker(new URL("./pdfDrawWorker.ts", import.meta.url), { type: "module", name: "pdf" });
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  let next = 0;
  let broken: Error | null = null;
  const failAll = (e: Error) => {
    broken ??= e;
    for (const p of pending.values()) p.reject(broken);
    pending.clear();
  };
  worker.addEventListener("error", () => failAll(new PdfPreviewError("The PDF viewer could not be started.")));
  worker.addEventListener("message", (e: MessageEvent) => {
    const a = e.data as DrawAnswer | null;
    // The engine posts messages of its own on the same worker; only answers are read.
    if (!a || typeof a !== "object" || !("pdfDrawing" in a)) return;
    const p = pending.get(a.id);
    if (!p) return;
    pending.delete(a.id);
    if (a.ok) p.resolve(a.value);
    else p.reject(new EngineError(a.error.name, a.error.message));
  });
  const ask = <T,>(req: Ask, transfer: Transferable[] = []): Promise<T> => {
    if (broken) return Promise.reject(broken);
    const id = ++next;
    return new Promise<T>((resolve, reject) => {
      pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      worker.postMessage({ ...req, id }, transfer);
    });
  };
  return {
    async open(bytes) {
      const { numPages } = await ask<{ numPages: number }>({ op: "open", bytes }, [bytes.buffer]);
      const doc: PdfDocument = {
        numPages,
        async page(n) {
          const { width, height } = await ask<{ width: number; height: number }>({ op: "page", n });
          return { width, height, draw: (scale) => ask<string>({ op: "draw", n, scale }) };
        },
      };
      return doc;
    },
    destroy() {
      worker.terminate();
      failAll(new PdfPreviewError("The PDF viewer was stopped."));
    },
  };
}
