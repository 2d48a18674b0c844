import { describe, expect, it } from "vitest";
import { imagePicture } from "./imagePicture";

const answer = (width: number, height: number, flags: number, png: number[]) => {
  const b = new Uint8Array(12 + png.length);
  const v = new DataView(b.buffer);
  v.setUint32(0, width, true);
  v.setUint32(4, height, true);
  v.setUint32(8, flags, true);
  b.set(png, 12);
  return b.buffer;
};

describe("imagePicture", () => {
  it.each([
    ["a still image", answer(1600, 1200, 0, [0x89, 0x50]), { width: 1600, height: 1200, animated: false, partial: false }, 2],
    ["an animation", answer(64, 48, 1, [1, 2, 3]), { width: 64, height: 48, animated: true, partial: false }, 3],
    ["an image cut short", answer(640, 480, 2, [1]), { width: 640, height: 480, animated: false, partial: true }, 1],
  ])("%s: its declared size, its flags and the PNG after the head", async (_n, a, want, pngBytes) => {
    const p = imagePicture(a);
    expect(p).toMatchObject(want);
    expect(p.png.type).toBe("image/png");
    expect(p.png.size).toBe(pngBytes);
  });

  it("an answer with no picture is a failure with the drawing message", () => {
    expect(() => imagePicture(new ArrayBuffer(12))).toThrow(expect.objectContaining({ message: "This image could not be drawn." }));
  });
});
