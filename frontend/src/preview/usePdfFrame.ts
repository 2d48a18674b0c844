import { useEffect, useState } from "react";
import { drawPdfPages, pagesNote, PdfPreviewError, pdfFrameDocument } from "./pdfPages";

// The frame's own padding and scroll bar, left out of the width a page is drawn to.
const PDF_FRAME_MARGIN = 28;

type PdfFrame = { status: "drawing" } | { status: "shown"; html: string; note: string | null } | { status: "failed"; message: string };
type PdfFrameOf = PdfFrame & { bytes: ArrayBuffer };

// What was drawn for bytes that are still cached, so that selecting the file again shows it at once.
const drawn = new WeakMap<ArrayBuffer, PdfFrameOf>();

// The first pages of a PDF drawn as pictures into the document of a frame. The engine is loaded on
// first use and stopped when the bytes change or the preview closes.
export function usePdfFrame(bytes: ArrayBuffer | undefined, box: React.RefObject<HTMLDivElement | null>): PdfFrame | null {
  const [frame, setFrame] = useState<PdfFrameOf | null>(null);
  useEffect(() => {
    if (!bytes) return setFrame(null);
    const known = drawn.get(bytes);
    if (known) return setFrame(known);
    setFrame({ status: "drawing", bytes });
    const stop = new AbortController();
    // The engine takes its copy: the cached bytes stay whole.
    const copy = new Uint8Array(bytes.slice(0));
    const width = Math.max(120, (box.current?.clientWidth || 296) - PDF_FRAME_MARGIN);
    const pixelRatio = Math.min(2, Math.max(1, globalThis.devicePixelRatio || 1));
    import("./pdfEngine")
      .then(
        ({ createPdfEngine }) =>
          stop.signal.aborted ? null : drawPdfPages(copy, createPdfEngine(), { shownWidth: width, pixelRatio, signal: stop.signal }),
        () => Promise.reject(new PdfPreviewError("The PDF viewer could not be loaded.")),
      )
      .then((drawing) => {
        if (!drawing || stop.signal.aborted) return;
        const shown: PdfFrameOf = { status: "shown", html: pdfFrameDocument(drawing), note: pagesNote(drawing), bytes };
        drawn.set(bytes, shown);
        setFrame(shown);
      })
      .catch((e: unknown) => {
        if (stop.signal.aborted) return;
        setFrame({ status: "failed", message: e instanceof PdfPreviewError ? e.message : "This PDF could not be shown.", bytes });
      });
    return () => stop.abort();
  }, [bytes, box]);
  // Until the effect has run for new bytes, what was drawn for the previous ones is not shown.
  return frame && frame.bytes === bytes ? frame : null;
}
