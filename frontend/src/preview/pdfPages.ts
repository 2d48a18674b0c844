// Drawing the first pages of a PDF as pictures, with bounds that hold for any file: how many
// pages, how many pixels a page may take, and how long the whole drawing may run before its
// engine (a worker) is stopped. The engine itself is loaded only when a PDF is previewed.
import { countLabel } from "../lib/format";

export const PDF_MAX_PAGES = 3;
// Device pixels of one drawn page, and of either side.
export const PDF_MAX_PAGE_PIXELS = 4_000_000;
export const PDF_MAX_SIDE = 4096;
// Images inside a page larger than this (in pixels) are left out by the engine.
export const PDF_MAX_IMAGE_PIXELS = 16_777_216;
export const PDF_TIME_LIMIT_MS = 20_000;

// The bound in force: PDF_TIME_LIMIT_MS, or a shorter one set on the page as
// `ostrelPdfTimeLimitMs` (the end-to-end runs set one, so that their hostile files end sooner).
// Never a longer one.
export function pdfTimeLimitMs(): number {
  const set = (globalThis as { ostrelPdfTimeLimitMs?: unknown }).ostrelPdfTimeLimitMs;
  return typeof set === "number" && set > 0 && set < PDF_TIME_LIMIT_MS ? set : PDF_TIME_LIMIT_MS;
}

export interface PdfPage {
  // Size in PDF units (1/72 inch) at scale 1, rotation applied.
  width: number;
  height: number;
  // Draws the page at the scale and answers it as an image URL (data:).
  draw(scale: number): Promise<string>;
}

export interface PdfDocument {
  numPages: number;
  page(n: number): Promise<PdfPage>;
}

// One opened engine for one file: parsing and drawing run in a worker that destroy() terminates.
export interface PdfEngine {
  open(bytes: Uint8Array): Promise<PdfDocument>;
  destroy(): void;
}

export interface DrawnPage {
  src: string;
  // Shown size in CSS pixels.
  width: number;
  height: number;
}

export interface PdfDrawing {
  pages: DrawnPage[];
  total: number;
  // True when the time bound stopped the drawing after some pages.
  stopped: boolean;
}

export class PdfPreviewError extends Error {}

// The scale that fits a page of w x h units to the shown width at the device pixel ratio, cut so
// that the drawn page stays within the pixel and side bounds. 0 for a page with no area.
export function pageScale(w: number, h: number, shownWidth: number, pixelRatio: number): number {
  if (!(w > 0 && h > 0 && Number.isFinite(w) && Number.isFinite(h))) return 0;
  const fit = (shownWidth * pixelRatio) / w;
  const byArea = Math.sqrt(PDF_MAX_PAGE_PIXELS / (w * h));
  return Math.min(fit, byArea, PDF_MAX_SIDE / w, PDF_MAX_SIDE / h);
}

function readableReason(e: unknown): string {
  const err = e as { name?: string; message?: string } | null;
  if (err?.name === "PasswordException") return "This PDF is protected by a password.";
  const why = typeof err?.message === "string" && err.message.trim() ? err.message.trim().replace(/\.$/, "") : "it is damaged";
  return `This PDF could not be shown: ${why}.`;
}

const TIMED_OUT = Symbol("timed out");

// Opens the bytes with the engine and draws up to PDF_MAX_PAGES pages to fit shownWidth. The whole
// run is bounded by timeLimitMs: at the bound the engine is destroyed (its worker terminated), and
// the pages drawn so far are kept; with none the drawing fails. The engine is destroyed at the end
// in every case, so nothing of the file stays parsed; an abort of the signal ends the run as the
// bound does. Failures reject with a PdfPreviewError whose
// message is the text to show.
export async function drawPdfPages(
  bytes: Uint8Array,
  engine: PdfEngine,
  {
    shownWidth,
    pixelRatio,
    timeLimitMs = pdfTimeLimitMs(),
    signal,
  }: { shownWidth: number; pixelRatio: number; timeLimitMs?: number; signal?: AbortSignal },
): Promise<PdfDrawing> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stop = () => {};
  const deadline = new Promise<typeof TIMED_OUT>((resolve) => {
    timer = setTimeout(() => resolve(TIMED_OUT), timeLimitMs);
    stop = () => resolve(TIMED_OUT);
  });
  // A preview that closes stops its drawing at once.
  signal?.addEventListener("abort", () => stop());
  if (signal?.aborted) stop();
  const bounded = <T,>(p: Promise<T>) => Promise.race([p, deadline]);
  const pages: DrawnPage[] = [];
  let total = 0;
  try {
    const doc = await bounded(engine.open(bytes));
    if (doc === TIMED_OUT) throw new PdfPreviewError("This PDF took too long to open.");
    total = doc.numPages;
    if (!(total >= 1)) throw new PdfPreviewError("This PDF has no pages.");
    const count = Math.min(total, PDF_MAX_PAGES);
    for (let n = 1; n <= count; n++) {
      const page = await bounded(doc.page(n));
      if (page === TIMED_OUT) return stoppedOrFail(pages, total);
      const scale = pageScale(page.width, page.height, shownWidth, pixelRatio);
      if (scale === 0) throw new PdfPreviewError(`This PDF could not be shown: page ${n} has no size.`);
      const src = await bounded(page.draw(scale));
      if (src === TIMED_OUT) return stoppedOrFail(pages, total);
      const ratio = pixelRatio > 0 ? pixelRatio : 1;
      pages.push({ src, width: (page.width * scale) / ratio, height: (page.height * scale) / ratio });
    }
    return { pages, total, stopped: false };
  } catch (e) {
    if (e instanceof PdfPreviewError) throw e;
    if (pages.length > 0) return { pages, total, stopped: true };
    throw new PdfPreviewError(readableReason(e));
  } finally {
    clearTimeout(timer);
    engine.destroy();
  }
}

function stoppedOrFail(pages: DrawnPage[], total: number): PdfDrawing {
  if (pages.length === 0) throw new PdfPreviewError("This PDF took too long to draw.");
  return { pages, total, stopped: true };
}

// The note under the drawn pages, or null when every page is shown.
export function pagesNote({ pages, total, stopped }: PdfDrawing): string | null {
  const shown = pages.length;
  if (stopped) return `Drawing stopped after ${shown} of ${countLabel(total, "page")}`;
  if (total > shown) return `First ${shown} of ${countLabel(total, "page")}`;
  return null;
}

const DRAWN_IMAGE = /^data:image\/png;base64,[A-Za-z0-9+/=]*$/;

// The document of the preview frame: the drawn pages as data: images, with a policy of its own
// that lets nothing else load or run.
export function pdfFrameDocument(drawing: PdfDrawing): string {
  const imgs = drawing.pages
    .filter((p) => DRAWN_IMAGE.test(p.src))
    .map((p, i) => `<img src="${p.src}" width="${Math.round(p.width)}" height="${Math.round(p.height)}" alt="Page ${i + 1}">`)
    .join("");
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'\">" +
    "<style>html,body{margin:0;background:#e4e4e7}body{display:flex;flex-direction:column;align-items:center;gap:8px;padding:8px}" +
    "img{display:block;max-width:100%;height:auto;background:#fff;box-shadow:0 1px 3px #0003}</style></head><body>" +
    imgs +
    "</body></html>"
  );
}
