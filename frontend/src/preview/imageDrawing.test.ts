import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { drawImagePreview, serveImages, type ImageAnswer, type ImageRequest } from "./imageDrawing";

// A PNG of w x h RGBA whose data is as large as its size needs (the header check reads no pixels).
function png(w: number, h: number): ArrayBuffer {
  const be32 = (v: number) => [(v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
  const chunk = (type: string, data: number[]) => [...be32(data.length), ...[...type].map((c) => c.charCodeAt(0)), ...data, 0, 0, 0, 0];
  const idat = new Array(Math.ceil((h * (1 + w * 4)) / 1032) + 8).fill(0);
  const all = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, ...chunk("IHDR", [...be32(w), ...be32(h), 8, 6, 0, 0, 0]), ...chunk("IDAT", idat), ...chunk("IEND", [])];
  return new Uint8Array(all).buffer;
}

// The worker's canvases: their sizes and what is drawn on them.
const drawn: { canvas: [number, number]; args: unknown[] }[] = [];
class FakeOffscreenCanvas {
  constructor(
    public width: number,
    public height: number,
  ) {}
  getContext() {
    return { drawImage: (...args: unknown[]) => void drawn.push({ canvas: [this.width, this.height], args: args.slice(1) }) };
  }
  async convertToBlob(o: { type: string }) {
    return new Blob(["png"], { type: o.type });
  }
}
beforeEach(() => {
  drawn.length = 0;
  vi.stubGlobal("OffscreenCanvas", FakeOffscreenCanvas);
});
afterEach(() => vi.unstubAllGlobals());

const bitmap = (width: number, height: number) => ({ width, height, close: vi.fn() }) as unknown as ImageBitmap & { close: ReturnType<typeof vi.fn> };
const request = (bytes: ArrayBuffer, over: Partial<ImageRequest> = {}): ImageRequest => ({ bytes, type: "image/png", boxWidth: 300, boxHeight: 288, pixelRatio: 1, ...over });

describe("drawing an image in the worker", () => {
  it("a file above the bounds is answered from its header: the decoder never sees it", async () => {
    const decode = vi.fn();
    const a = await drawImagePreview(request(png(5000, 5000)), decode);
    expect(a).toEqual({ imageDrawing: true, ok: false, message: "This image is too large to preview (5000 × 5000)." });
    expect(decode).not.toHaveBeenCalled();
  });

  it("an image is decoded once and drawn at the box's size, and its full-size bitmap is closed", async () => {
    const full = bitmap(4000, 3000);
    const decode = vi.fn(async (_blob: Blob) => full);
    const a = await drawImagePreview(request(png(4000, 3000), { pixelRatio: 2 }), decode);
    expect(a.ok && a.png.type).toBe("image/png");
    expect(decode.mock.calls[0][0]).toMatchObject({ type: "image/png", size: png(4000, 3000).byteLength });
    expect(drawn).toEqual([{ canvas: [600, 450], args: [0, 0, 600, 450] }]);
    expect(full.close).toHaveBeenCalled();
  });

  it.each<[string, () => Promise<ImageBitmap>, string]>([
    ["the decoder fails", () => Promise.reject(new DOMException("bad", "InvalidStateError")), "This image could not be shown: it is damaged or in a form Ostrel cannot decode."],
    ["the decoder finds more than the header declared", async () => bitmap(8000, 8000), "This image could not be shown: its data does not match its header."],
    ["the decoder finds no pixels", async () => bitmap(0, 0), "This image could not be shown: its data does not match its header."],
  ])("%s: the answer says so", async (_, decode, message) => {
    expect(await drawImagePreview(request(png(10, 10)), decode)).toEqual({ imageDrawing: true, ok: false, message });
    expect(drawn).toEqual([]);
  });

  it("the worker answers each request it is sent, and ignores other messages", async () => {
    const target = new EventTarget();
    const answers: ImageAnswer[] = [];
    serveImages({ addEventListener: (t, l) => target.addEventListener(t, l as EventListener), postMessage: (a) => void answers.push(a) }, async () => bitmap(10, 10));
    target.dispatchEvent(new MessageEvent("message", { data: { op: "something else" } }));
    target.dispatchEvent(new MessageEvent("message", { data: request(png(10, 10)) }));
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    expect(answers[0].ok).toBe(true);
  });
});
