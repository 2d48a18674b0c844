import { useEffect, useState } from "react";
import type { ImageRequest } from "./imageDrawing";
import { startImageDrawing } from "./imageEngine";

// The longest one image may take to be checked, decoded and drawn before its worker is stopped.
export const IMAGE_TIME_LIMIT_MS = 20_000;
// The box the picture is drawn for, in CSS pixels: the preview's width and its 288-pixel height.
const IMAGE_BOX_HEIGHT = 288;

export type ImagePreview = { status: "drawing" } | { status: "shown"; url: string } | { status: "failed"; message: string };

// What was drawn (a picture) or refused (a text) for bytes that are still cached, so that
// selecting the file again shows it at once.
const drawn = new WeakMap<ArrayBuffer, Blob | string>();

// Draws the bytes in a worker of their own and answers the small picture as an object URL,
// released when the bytes change or the preview closes. The worker is stopped when it answers,
// when the time bound passes and when the preview closes.
export function useImagePreview(
  bytes: ArrayBuffer | undefined,
  type: string,
  box: React.RefObject<HTMLDivElement | null>,
): ImagePreview | null {
  const [shown, setShown] = useState<(ImagePreview & { bytes: ArrayBuffer }) | null>(null);
  useEffect(() => {
    if (!bytes) return setShown(null);
    let url: string | null = null;
    let over = false;
    const show = (done: Blob | string) => {
      if (typeof done === "string") return setShown({ status: "failed", message: done, bytes });
      url = URL.createObjectURL(done);
      setShown({ status: "shown", url, bytes });
    };
    const release = () => {
      over = true;
      if (url) URL.revokeObjectURL(url);
    };
    const known = drawn.get(bytes);
    if (known) {
      show(known);
      return release;
    }
    setShown({ status: "drawing", bytes });
    // The worker takes its copy: the cached bytes stay whole.
    const req: ImageRequest = {
      bytes: bytes.slice(0),
      type,
      boxWidth: Math.max(120, box.current?.clientWidth || 296),
      boxHeight: IMAGE_BOX_HEIGHT,
      pixelRatio: globalThis.devicePixelRatio || 1,
    };
    const drawing = startImageDrawing(req);
    // What was drawn or refused is kept; a time-out is tried again when the file is selected again.
    const finish = (done: Blob | string, keep: boolean) => {
      clearTimeout(timer);
      drawing.stop();
      if (over) return;
      over = true;
      if (keep) drawn.set(bytes, done);
      show(done);
    };
    const timer = setTimeout(() => finish("This image took too long to draw.", false), IMAGE_TIME_LIMIT_MS);
    void drawing.answer.then((a) => finish(a.ok ? a.png : a.message, true));
    return () => {
      clearTimeout(timer);
      drawing.stop();
      release();
    };
  }, [bytes, type, box]);
  return shown && shown.bytes === bytes ? shown : null;
}
