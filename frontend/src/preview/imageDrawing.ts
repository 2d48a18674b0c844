// The worker's side of an image preview: the header is checked against the bounds before the
// engine's decoder sees a byte, then the image is decoded and drawn at the size the panel shows,
// and only that small picture (a PNG) goes back to the page. The full-size decode lives only in
// this worker, which the page terminates when the answer arrives or a time bound passes.
import { checkImage, fitSize, IMAGE_MAX_FRAME_PIXELS, ImageRefusal } from "./imageHeader";

export interface ImageRequest {
  bytes: ArrayBuffer;
  // The media type the key names (the decoder goes by the bytes).
  type: string;
  // The box the picture is shown in, in CSS pixels, and the device pixel ratio.
  boxWidth: number;
  boxHeight: number;
  pixelRatio: number;
}

export type ImageAnswer =
  | { imageDrawing: true; ok: true; png: Blob }
  | { imageDrawing: true; ok: false; message: string };

type Decode = (blob: Blob) => Promise<ImageBitmap>;

const failure = (message: string): ImageAnswer => ({ imageDrawing: true, ok: false, message });

// Draws one request; every failure is answered with the text to show.
export async function drawImagePreview(req: ImageRequest, decode: Decode = (blob) => createImageBitmap(blob)): Promise<ImageAnswer> {
  try {
    checkImage(new Uint8Array(req.bytes));
  } catch (e) {
    return failure(e instanceof ImageRefusal ? e.message : "This image could not be shown: its header cannot be read.");
  }
  let full: ImageBitmap;
  try {
    full = await decode(new Blob([req.bytes], { type: req.type }));
  } catch {
    return failure("This image could not be shown: it is damaged or in a form Ostrel cannot decode.");
  }
  try {
    // The decoder drew what the data holds; a size past the header's bound is data that lied.
    if (!(full.width >= 1 && full.height >= 1) || full.width * full.height > IMAGE_MAX_FRAME_PIXELS)
      return failure("This image could not be shown: its data does not match its header.");
    const fit = fitSize(full.width, full.height, req.boxWidth, req.boxHeight, req.pixelRatio);
    const canvas = new OffscreenCanvas(fit.width, fit.height);
    const ctx = canvas.getContext("2d");
    if (!ctx) return failure("This image could not be shown: no drawing surface is available.");
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(full, 0, 0, fit.width, fit.height);
    const png = await canvas.convertToBlob({ type: "image/png" });
    canvas.width = canvas.height = 0;
    return { imageDrawing: true, ok: true, png };
  } catch {
    return failure("This image could not be shown: it could not be drawn.");
  } finally {
    full.close();
  }
}

export interface ImageScope {
  addEventListener(type: "message", listener: (e: MessageEvent) => void): void;
  postMessage(answer: ImageAnswer): void;
}

// Answers the page's one request of this worker.
export function serveImages(scope: ImageScope, decode?: Decode) {
  scope.addEventListener("message", (e: MessageEvent) => {
    const req = e.data as ImageRequest | null;
    if (!req || !(req.bytes instanceof ArrayBuffer)) return;
    void drawImagePreview(req, decode).then((a) => scope.postMessage(a));
  });
}
