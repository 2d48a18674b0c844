import { useEffect, useMemo, useState } from "react";
import { prepareText, type PreparedText, type TextDetails } from "./previewModel";

// Preparation is linear in the fetched bytes and takes milliseconds; a worker that has not
// answered by then is stopped rather than left running. The bound is generous: on a busy
// machine an ordinary file's preparation can take seconds of wall time, and the worker is
// script only, so stopping it ends the work.
const PREPARE_MS = 60_000;

export type TextFrame = { status: "preparing" } | { status: "failed" } | { status: "shown"; text: PreparedText };
type TextFrameOf = TextFrame & { bytes: ArrayBuffer };

// What was prepared for bytes that are still cached, so that selecting the file again shows it at once.
const prepared = new WeakMap<ArrayBuffer, TextFrameOf>();

// Prepares fetched bytes for the text preview in a worker of its own (on the page's thread only
// where there are no workers), stopped when the bytes change or the preview closes.
export function useTextPreview(bytes: ArrayBuffer | undefined, details: TextDetails): TextFrame | null {
  const [frame, setFrame] = useState<TextFrameOf | null>(null);
  const { key, size, contentType } = details;
  const inThread = useMemo<TextFrame | null>(
    () => (typeof Worker === "undefined" && bytes ? { status: "shown", text: prepareText(bytes, { key, size, contentType }) } : null),
    [bytes, key, size, contentType],
  );
  useEffect(() => {
    if (!bytes || typeof Worker === "undefined") return setFrame(null);
    const known = prepared.get(bytes);
    if (known) return setFrame(known);
    const done = (f: TextFrame) => {
      const of = { ...f, bytes };
      if (f.status === "shown") prepared.set(bytes, of);
      setFrame(of);
    };
    setFrame({ status: "preparing", bytes });
    const worker = new Worker(new URL("./textPrepareWorker.ts", import.meta.url), { type: "module", name: "text" });
    const stop = () => {
      clearTimeout(timer);
      worker.terminate();
    };
    const timer = setTimeout(() => {
      stop();
      done({ status: "failed" });
    }, PREPARE_MS);
    worker.onmessage = (e: MessageEvent<PreparedText>) => {
      stop();
      done({ status: "shown", text: e.data });
    };
    worker.onerror = () => {
      stop();
      done({ status: "failed" });
    };
    // The worker takes its copy: the cached bytes stay whole.
    const copy = bytes.slice(0);
    worker.postMessage({ bytes: copy, details: { key, size, contentType } }, [copy]);
    return stop;
  }, [bytes, key, size, contentType]);
  if (inThread) return inThread;
  // Until the effect has run for new bytes, what was prepared for the previous ones is not shown.
  return frame && frame.bytes === bytes ? frame : null;
}
