// The page's side of the image worker (see imageDrawing.ts): one worker for one image, terminated
// by stop() wherever its decoder is.
import type { ImageAnswer, ImageRequest } from "./imageDrawing";

const NOT_STARTED = "This image could not be shown: the image viewer could not be started.";

export interface ImageDrawing {
  // The worker's answer, or a failure of the worker itself as an answer.
  answer: Promise<ImageAnswer>;
  stop(): void;
}

export function startImageDrawing(req: ImageRequest): ImageDrawing {
  let worker: Worker;
  try {
    worker = new Worker(new URL("./imageDrawWorker.ts", import.meta.url), { type: "module", name: "image" });
  } catch {
    return { answer: Promise.resolve({ imageDrawing: true, ok: false, message: NOT_STARTED }), stop() {} };
  }
  const answer = new Promise<ImageAnswer>((resolve) => {
    worker.addEventListener("message", (e: MessageEvent) => {
      const a = e.data as ImageAnswer | null;
      if (a && a.imageDrawing === true) resolve(a);
    });
    worker.addEventListener("error", () => resolve({ imageDrawing: true, ok: false, message: NOT_STARTED }));
  });
  worker.postMessage(req, [req.bytes]);
  return { answer, stop: () => worker.terminate() };
}
