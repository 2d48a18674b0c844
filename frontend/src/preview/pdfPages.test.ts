import { afterEach, describe, expect, it, vi } from "vitest";
import {
  drawPdfPages,
  pagesNote,
  pageScale,
  pdfFrameDocument,
  PDF_MAX_PAGE_PIXELS,
  PDF_MAX_PAGES,
  PDF_MAX_SIDE,
  PDF_TIME_LIMIT_MS,
  pdfTimeLimitMs,
  PdfPreviewError,
  type PdfDocument,
  type PdfEngine,
  type PdfPage,
} from "./pdfPages";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const never = <T,>() => new Promise<T>(() => {});

// A stand-in engine: `pages` pages of the given size; hooks replace the parts a case breaks.
function engine(over: { numPages?: number; size?: [number, number]; open?: () => Promise<PdfDocument>; page?: (n: number) => Promise<PdfPage>; draw?: (n: number, scale: number) => Promise<string> } = {}) {
  const asked: number[] = [];
  const scales: number[] = [];
  const [w, h] = over.size ?? [612, 792];
  const e: PdfEngine & { destroy: ReturnType<typeof vi.fn> } = {
    destroy: vi.fn(),
    open:
      over.open ??
      (async () => ({
        numPages: over.numPages ?? 1,
        page:
          over.page ??
          (async (n: number) => {
            asked.push(n);
            return {
              width: w,
              height: h,
              draw: (scale: number) => (scales.push(scale), over.draw ? over.draw(n, scale) : Promise.resolve(PNG)),
            };
          }),
      })),
  };
  return { e, asked, scales };
}
const draw = (e: PdfEngine, extra: { signal?: AbortSignal } = {}) => drawPdfPages(new Uint8Array([1]), e, { shownWidth: 268, pixelRatio: 2, ...extra });

afterEach(() => vi.useRealTimers());

describe("pageScale keeps every drawn page within its bounds", () => {
  it.each<[string, number, number]>([
    ["US Letter", 612, 792],
    ["a page of 200,000 x 200,000 units", 200_000, 200_000],
    ["a strip 10 units wide and a million high", 10, 1_000_000],
    ["a strip a million wide and 10 high", 1_000_000, 10],
    ["a page of one unit", 1, 1],
  ])("%s", (_n, w, h) => {
    const s = pageScale(w, h, 268, 2);
    expect(s).toBeGreaterThan(0);
    expect(w * s * h * s).toBeLessThanOrEqual(PDF_MAX_PAGE_PIXELS * 1.0001);
    expect(Math.max(w, h) * s).toBeLessThanOrEqual(PDF_MAX_SIDE * 1.0001);
    expect(w * s).toBeLessThanOrEqual(268 * 2 * 1.0001);
  });

  it("fits an ordinary page to the shown width at the pixel ratio", () => {
    expect(612 * pageScale(612, 792, 268, 2)).toBeCloseTo(536);
  });

  it.each([
    [0, 792],
    [612, 0],
    [-5, 100],
    [Number.NaN, 100],
    [Number.POSITIVE_INFINITY, 100],
  ])("a page of %s x %s has no scale", (w, h) => expect(pageScale(w, h, 268, 2)).toBe(0));
});

describe("drawPdfPages", () => {
  it("draws every page of a short file and says nothing more", async () => {
    const { e, asked } = engine({ numPages: 2 });
    const d = await draw(e);
    expect(asked).toEqual([1, 2]);
    expect(d).toMatchObject({ total: 2, stopped: false });
    expect(pagesNote(d)).toBeNull();
    expect(d.pages.map((p) => Math.round(p.width))).toEqual([268, 268]);
    expect(e.destroy).toHaveBeenCalledTimes(1);
  });

  it("asks a file that claims a billion pages for the first pages only", async () => {
    const { e, asked } = engine({ numPages: 1_000_000_000 });
    const d = await draw(e);
    expect(asked).toEqual(Array.from({ length: PDF_MAX_PAGES }, (_, i) => i + 1));
    expect(pagesNote(d)).toBe(`First ${PDF_MAX_PAGES} of ${(1_000_000_000).toLocaleString()} pages`);
  });

  it("draws a page of enormous size within the pixel bound", async () => {
    const { e, scales } = engine({ size: [14_400 * 75_000, 14_400 * 75_000] });
    await draw(e);
    const side = 14_400 * 75_000 * scales[0];
    expect(side * side).toBeLessThanOrEqual(PDF_MAX_PAGE_PIXELS * 1.0001);
  });

  it.each<[string, Partial<Parameters<typeof engine>[0]>, string]>([
    ["a file that does not parse", { open: () => Promise.reject(Object.assign(new Error("Invalid PDF structure."), { name: "InvalidPDFException" })) }, "This PDF could not be shown: Invalid PDF structure."],
    ["a file with a password", { open: () => Promise.reject(Object.assign(new Error("No password given"), { name: "PasswordException" })) }, "This PDF is protected by a password."],
    ["a failure without a message", { open: () => Promise.reject({}) }, "This PDF could not be shown: it is damaged."],
    ["a file without pages", { numPages: 0 }, "This PDF has no pages."],
    ["a first page that does not parse", { numPages: 3, page: () => Promise.reject(new Error("Bad page tree")) }, "This PDF could not be shown: Bad page tree."],
    ["a first page without area", { size: [0, 0] }, "This PDF could not be shown: page 1 has no size."],
  ])("%s fails with a readable reason and the engine is stopped", async (_n, over, message) => {
    const { e } = engine(over);
    const failure = await draw(e).catch((x: unknown) => x);
    expect(failure).toBeInstanceOf(PdfPreviewError);
    expect((failure as Error).message).toBe(message);
    expect(e.destroy).toHaveBeenCalled();
  });

  it("a later page that fails keeps the pages drawn before it", async () => {
    const { e } = engine({ numPages: 5, draw: (n) => (n === 2 ? Promise.reject(new Error("broken stream")) : Promise.resolve(PNG)) });
    const d = await draw(e);
    expect(d.pages).toHaveLength(1);
    expect(pagesNote(d)).toBe("Drawing stopped after 1 of 5 pages");
  });

  it("a file that never finishes opening is stopped at the time bound", async () => {
    vi.useFakeTimers();
    const { e } = engine({ open: never });
    const run = draw(e).catch((x: unknown) => x);
    await vi.advanceTimersByTimeAsync(PDF_TIME_LIMIT_MS);
    const failure = await run;
    expect((failure as Error).message).toBe("This PDF took too long to open.");
    expect(e.destroy).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a first page that never draws", 1, "fails"],
    ["a second page that never draws", 2, "keeps page 1"],
  ])("%s at the time bound %s", async (_n, stuck) => {
    vi.useFakeTimers();
    const { e } = engine({ numPages: 3, draw: (n) => (n === stuck ? never<string>() : Promise.resolve(PNG)) });
    const run = draw(e).catch((x: unknown) => x);
    await vi.advanceTimersByTimeAsync(PDF_TIME_LIMIT_MS);
    const out = await run;
    if (stuck === 1) expect((out as Error).message).toBe("This PDF took too long to draw.");
    else expect(out).toMatchObject({ stopped: true, total: 3, pages: [{ src: PNG }] });
    expect(e.destroy).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["no bound set", undefined, PDF_TIME_LIMIT_MS],
    ["a shorter bound", 5000, 5000],
    ["a longer bound", 60_000, PDF_TIME_LIMIT_MS],
    ["zero", 0, PDF_TIME_LIMIT_MS],
    ["a text", "5000", PDF_TIME_LIMIT_MS],
  ])("the page's bound with %s is the one in force", async (_n, set, inForce) => {
    const page = globalThis as { ostrelPdfTimeLimitMs?: unknown };
    page.ostrelPdfTimeLimitMs = set;
    try {
      expect(pdfTimeLimitMs()).toBe(inForce);
      vi.useFakeTimers();
      const { e } = engine({ open: never });
      let ended = false;
      const run = draw(e).catch((x: unknown) => x).finally(() => (ended = true));
      await vi.advanceTimersByTimeAsync(inForce - 1);
      expect(ended).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(((await run) as Error).message).toBe("This PDF took too long to open.");
    } finally {
      delete page.ostrelPdfTimeLimitMs;
    }
  });

  it("an abort stops the engine at once", async () => {
    const { e } = engine({ open: never });
    const stop = new AbortController();
    const run = draw(e, { signal: stop.signal }).catch((x: unknown) => x);
    stop.abort();
    expect(await run).toBeInstanceOf(PdfPreviewError);
    expect(e.destroy).toHaveBeenCalledTimes(1);
  });
});

describe("pdfFrameDocument", () => {
  it("holds the drawn pictures, its own closed policy and no script", () => {
    const html = pdfFrameDocument({ pages: [{ src: PNG, width: 268.4, height: 346.6 }], total: 1, stopped: false });
    expect(html).toContain(`<img src="${PNG}" width="268" height="347" alt="Page 1">`);
    expect(html).toContain("default-src 'none'; img-src data:");
    expect(html).not.toMatch(/<script|\son\w+=/i);
  });

  it("leaves out anything that is not a drawn PNG", () => {
    const bad = ['javascript:alert(1)', 'data:image/png;base64,AA" onerror="x', "blob:x/1", "data:text/html,<script>"];
    const html = pdfFrameDocument({ pages: bad.map((src) => ({ src, width: 1, height: 1 })), total: 4, stopped: false });
    expect(html).not.toContain("<img");
  });
});
