import { useEffect, useState } from "react";
import type { ImageAnswer, ImageRequest } from "./imageDrawing";

// The longest one image may take to be checked, decoded and drawn before its worker is stopped.
export const IMAGE_TIME_LIMIT_MS = 20_000;
// The box the picture is drawn for, in CSS pixels: the preview's width and its 288-pixel height.
const IMAGE_BOX_HEIGHT = 288;

export type ImagePreview = { status: "drawing" } | { status: "shown"; url: string } | { status: "failed"; message: string };

// What was drawn for bytes that are still cached, so that selecting the file again shows it at once.
const drawn = new WeakMap<ArrayBuffer, Blob | string>();

// Draws the bytes in a worker of their own (see imageDrawing.ts) and answers the small picture as
// an object URL, released when the bytes change or the preview closes. The worker is terminated
// when it answers, when the time bound passes and when the preview closes.
export function useImagePreview(
  bytes: ArrayBuffer | undefined,
  type: string,
  box: React.RefObject<HTMLDivElement | null>,
): ImagePreview | null {
  const [shown, setShown] = useState<(ImagePreview & { bytes: ArrayBuffer }) | null>(null);
  useEffect(() => {
    if (!bytes) return setShown(null);
    let url: string | null = null;
    const show = (done: Blob | string) => {
      if (typeof done === "string") return setShown({ status: "failed", message: done, bytes });
      url = URL.createObjectURL(done);
      setShown({ status: "shown", url, bytes });
    };
    const known = drawn.get(bytes);
    if (known) {
      show(known);
      return () => void (url && URL.revokeObjectURL(url));
    }
    setShown({ status: "drawing", bytes });
    let worker: Worker | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let over = false;
    // What was drawn or refused is kept; a time-out is tried again when the file is selected again.
    const finish = (done: Blob | string, keep = true) => {
      if (over) return;
      over = true;
      clearTimeout(timer);
      worker?.terminate();
      if (keep) drawn.set(bytes, done);
      show(done);
    };
    try {
      worker = new Worker(new URL("./imageDrawWorker.ts", import.meta.url), { type: "module", name: "image" });
    } catch {
      finish("This image could not be shown: the image viewer could not be started.");
      return () => void (url && URL.revokeObjectURL(url));
    }
    worker.addEventListener("message", (e: MessageEvent) => {
      const a = e.data as ImageAnswer | null;
      if (!a || a.imageDrawing !== true) return;
      finish(a.ok && a.png instanceof Blob ? a.png : a.ok ? "This image could not be shown." : a.message);
    });
    worker.addEventListener("error", () => finish("This image could not be shown: the image viewer could not be started."));
    timer = setTimeout(() => finish("This image took too long to draw.", false), IMAGE_TIME_LIMIT_MS);
    // The worker takes its copy: the cached bytes stay whole.
    const req: ImageRequest = {
      bytes: bytes.slice(0),
      type,
      boxWidth: Math.max(120, box.current?.clientWidth || 296),
      boxHeight: IMAGE_BOX_HEIGHT,
      pixelRatio: globalThis.devicePixelRatio || 1,
    };
    worker.postMessage(req, [req.bytes]);
    return () => {
      if (!over) {
        over = true;
        clearTimeout(timer);
        worker?.terminate();
      }
      if (url) URL.revokeObjectURL(url);
    };
  }, [bytes, type, box]);
  return shown && shown.bytes === bytes ? shown : null;
}
