import { describe, expect, it } from "vitest";
import { checkImage, fitSize, readImageHeader } from "./imageHeader";

// ---- builders of the bytes each format declares (only the structure the header check reads) ----

const bytes = (...parts: (number[] | Uint8Array)[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) out.set(p, (at += p.length) - p.length);
  return out;
};
const be32 = (v: number) => [(v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
const be16 = (v: number) => [(v >>> 8) & 255, v & 255];
const le16 = (v: number) => [v & 255, (v >>> 8) & 255];
const le24 = (v: number) => [v & 255, (v >>> 8) & 255, (v >>> 16) & 255];
const le32 = (v: number) => [...le16(v & 0xffff), ...le16(v >>> 16)];
const ascii = (s: string) => [...s].map((c) => c.charCodeAt(0));
const zeros = (n: number) => new Uint8Array(n);

const chunk = (type: string, data: number[] | Uint8Array = []) => bytes(be32(data.length), ascii(type), data, [0, 0, 0, 0]);
const ihdr = (w: number, h: number, depth = 8, colour = 6) => chunk("IHDR", [...be32(w), ...be32(h), depth, colour, 0, 0, 0]);
const fctl = (w: number, h: number, x = 0, y = 0) => chunk("fcTL", [...be32(0), ...be32(w), ...be32(h), ...be32(x), ...be32(y), 0, 1, 0, 1, 0, 0]);
const PNG_SIG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
// A PNG whose IDAT holds idat bytes (as much as deflate needs at its best for the declared size).
function png(w: number, h: number, { depth = 8, colour = 6, idat, frames }: { depth?: number; colour?: number; idat?: number; frames?: Uint8Array[] } = {}) {
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[colour as 0 | 2 | 3 | 4 | 6];
  const need = idat ?? Math.ceil((h * (1 + Math.ceil((w * channels * depth) / 8))) / 1032) + 8;
  return bytes(PNG_SIG, ihdr(w, h, depth, colour), ...(frames ?? []), chunk("IDAT", zeros(need)), chunk("IEND"));
}
function apng(w: number, h: number, n: number, { declared = n, frameW = w, frameH = h, x = 0 } = {}) {
  const frames = [chunk("acTL", [...be32(declared), ...be32(0)]), fctl(frameW, frameH, x)];
  const rest: Uint8Array[] = [];
  for (let i = 1; i < n; i++) rest.push(fctl(frameW, frameH, x), chunk("fdAT", zeros(8)));
  const still = png(w, h, { frames });
  // The later frames follow the default image, before IEND.
  return bytes(still.subarray(0, still.length - 12), ...rest, chunk("IEND"));
}

const seg = (marker: number, data: number[] | Uint8Array) => bytes([0xff, marker], be16(data.length + 2), data);
const sof = (w: number, h: number, marker = 0xc0) => seg(marker, [8, ...be16(h), ...be16(w), 1, 1, 0x11, 0]);
const sos = (entropy: number[] = [0x12, 0x34]) => bytes(seg(0xda, [1, 1, 0, 0, 63, 0]), entropy);
function jpeg(w: number, h: number, scans = 1, { marker = 0xc0, extra = [] as Uint8Array[] } = {}) {
  const s: Uint8Array[] = [];
  for (let i = 0; i < scans; i++) s.push(sos());
  return bytes([0xff, 0xd8], seg(0xe0, ascii("JFIF\0")), ...extra, sof(w, h, marker), ...s, [0xff, 0xd9]);
}

const gifFrame = (w: number, h: number, x = 0, y = 0) => bytes([0x21, 0xf9, 4, 0, 0, 0, 0, 0], [0x2c, ...le16(x), ...le16(y), ...le16(w), ...le16(h), 0], [2, 2, 0x4c, 0x01, 0]);
function gif(w: number, h: number, frames: Uint8Array[], trailer = true) {
  return bytes(ascii("GIF89a"), le16(w), le16(h), [0x80, 0, 0], zeros(6), ...frames, trailer ? [0x3b] : []);
}

function bmp(w: number, h: number, { bpp = 24, compression = 0, data }: { bpp?: number; compression?: number; data?: number } = {}) {
  const rows = Math.floor((bpp * w + 31) / 32) * 4 * Math.abs(h);
  const info = [...le32(40), ...le32(w), ...le32(h), ...le16(1), ...le16(bpp), ...le32(compression), ...zeros(20)];
  return bytes(ascii("BM"), le32(0), le32(0), le32(54), info, zeros(data ?? rows));
}

const riff = (...chunks: Uint8Array[]) => {
  const body = bytes(ascii("WEBP"), ...chunks);
  return bytes(ascii("RIFF"), le32(body.length), body);
};
const wchunk = (type: string, data: number[] | Uint8Array) => bytes(ascii(type), le32(data.length), data, data.length & 1 ? [0] : []);
const vp8 = (w: number, h: number) => wchunk("VP8 ", [0, 0, 0, 0x9d, 0x01, 0x2a, ...le16(w), ...le16(h)]);
const vp8l = (w: number, h: number) => wchunk("VP8L", [0x2f, ...le32((w - 1) | ((h - 1) << 14))]);
const vp8x = (w: number, h: number, flags = 0) => wchunk("VP8X", [flags, 0, 0, 0, ...le24(w - 1), ...le24(h - 1)]);
const anmf = (w: number, h: number, x = 0) => wchunk("ANMF", [...le24(x / 2), ...le24(0), ...le24(w - 1), ...le24(h - 1), 0, 0, 0, 0, ...vp8(w, h)]);

const box = (type: string, ...body: (number[] | Uint8Array)[]) => {
  const inner = bytes(...body);
  return bytes(be32(inner.length + 8), ascii(type), inner);
};
const ispe = (w: number, h: number) => box("ispe", [0, 0, 0, 0], be32(w), be32(h));
const avif = (brand: string, ...props: Uint8Array[]) =>
  bytes(box("ftyp", ascii(brand), be32(0), ascii("mif1"), ascii(brand)), box("meta", [0, 0, 0, 0], box("hdlr", zeros(24)), box("iprp", box("ipco", ...props))));

// ICO entries: [width, height, embedded bytes].
function ico(entries: Uint8Array[]) {
  const dir = 6 + entries.length * 16;
  let offset = dir;
  const heads = entries.map((e) => {
    const h = [0, 0, 0, 0, 1, 0, 32, 0, ...le32(e.length), ...le32(offset)];
    offset += e.length;
    return h;
  });
  return bytes([0, 0, 1, 0], le16(entries.length), ...heads, ...entries);
}
const dib = (w: number, h: number) => bytes(le32(40), le32(w), le32(h * 2), le16(1), le16(32), zeros(24), zeros(w * h * 4));

// ---- the tables ----

describe("what an image declares", () => {
  it.each<[string, Uint8Array, Record<string, unknown>]>([
    ["a PNG", png(640, 480), { format: "png", width: 640, height: 480, frames: 1 }],
    ["an APNG of 3 frames", apng(100, 50, 3), { format: "png", frames: 3, totalPixels: 15_000 }],
    ["an APNG whose default image is not a frame", bytes(PNG_SIG, ihdr(10, 10), chunk("acTL", [...be32(1), ...be32(0)]), chunk("IDAT", zeros(8)), fctl(10, 10), chunk("fdAT", zeros(8)), chunk("IEND")), { frames: 1, totalPixels: 200 }],
    ["a baseline JPEG", jpeg(1920, 1080), { format: "jpeg", width: 1920, height: 1080, scans: 1 }],
    ["a progressive JPEG of 10 scans", jpeg(800, 600, 10, { marker: 0xc2 }), { scans: 10, frames: 1 }],
    ["a JPEG whose scan data holds stuffed bytes and restarts", bytes([0xff, 0xd8], sof(8, 8), sos([0xff, 0x00, 0xff, 0xd0, 0x11]), sos(), [0xff, 0xd9]), { scans: 2 }],
    ["a JPEG with stray and fill bytes between segments", bytes([0xff, 0xd8], seg(0xe0, ascii("JFIF\0")), [1, 2, 3], sof(8, 8), [0xff, 0xff], sos(), [0xff, 0xd9]), { scans: 1, width: 8 }],
    ["a JPEG of two frames", bytes([0xff, 0xd8], sof(16, 16), sos(), sof(32, 8), sos(), [0xff, 0xd9]), { frames: 2, width: 16, height: 16, totalPixels: 512 }],
    ["a GIF of 3 frames", gif(10, 10, [gifFrame(10, 10), gifFrame(5, 5), gifFrame(10, 10)]), { format: "gif", frames: 3, totalPixels: 300 }],
    ["a GIF frame reaching past the screen", gif(10, 10, [gifFrame(20, 10, 5)]), { width: 25, height: 10 }],
    ["a GIF that ends in an unknown block after its frames", bytes(gif(4, 4, [gifFrame(4, 4)], false), [0x99, 1, 2]), { frames: 1 }],
    ["a GIF without its trailer", gif(4, 4, [gifFrame(4, 4)], false), { frames: 1 }],
    ["a BMP", bmp(3, -2), { format: "bmp", width: 3, height: 2 }],
    ["a simple WebP", riff(vp8(320, 240)), { format: "webp", width: 320, height: 240, frames: 1 }],
    ["a lossless WebP", riff(vp8l(17, 9)), { width: 17, height: 9 }],
    ["an animated WebP", riff(vp8x(100, 100, 2), wchunk("ANIM", zeros(6)), anmf(100, 100), anmf(50, 50, 50)), { frames: 2, totalPixels: 20_000 }],
    ["an AVIF", avif("avif", ispe(1024, 768), ispe(512, 384)), { format: "avif", width: 1024, height: 768, frames: 1 }],
    ["an ICO of a bitmap and a PNG", ico([dib(16, 16), png(32, 32)]), { format: "ico", width: 32, height: 32, frames: 2, totalPixels: 1280 }],
  ])("%s", (_, file, want) => expect(readImageHeader(file)).toMatchObject(want));
});

describe("a preview refuses what is too costly, unreadable or contradicted", () => {
  const GIG = 16_777_216;
  it.each<[string, Uint8Array, string]>([
    ["a 1-bit PNG of 16,384 x 16,384", png(16_384, 16_384, { depth: 1, colour: 0 }), "This image is too large to preview (16384 × 16384)."],
    ["a 1-bit PNG of 23,000 x 23,000", png(23_000, 23_000, { depth: 1, colour: 0 }), "This image is too large to preview (23000 × 23000)."],
    ["a PNG one pixel past the bound", png(4097, 4096, { depth: 1, colour: 0 }), "This image is too large to preview (4097 × 4096)."],
    ["an APNG of 2,000 frames of 1,024 x 1,024", apng(1024, 1024, 2000), "This image is too large to preview (2,000 frames of 1024 × 1024)."],
    ["an APNG that counts more frames than it holds", apng(10, 10, 3, { declared: 5 }), "This image could not be shown: its frame count does not match its frames."],
    ["an APNG frame outside the image", apng(10, 10, 2, { frameW: 8, x: 4 }), "This image could not be shown: a frame lies outside the image."],
    ["a PNG cut before its end", png(10, 10).subarray(0, 50), "This image could not be shown: its data ends before what its header declares."],
    ["a PNG whose data cannot hold its size", png(2000, 2000, { idat: 100 }), "This image could not be shown: its data ends before what its header declares."],
    ["a PNG of no width", png(0, 10), "This image could not be shown: its header cannot be read."],
    ["a progressive JPEG of 10,000 scans", jpeg(8, 8, 10_000, { marker: 0xc2 }), "This image has too many scans to preview (10,000 scans of 8 × 8)."],
    ["a JPEG of 65 scans", jpeg(8, 8, 65, { marker: 0xc2 }), "This image has too many scans to preview (65 scans of 8 × 8)."],
    ["a large JPEG of 20 scans", jpeg(4096, 4096, 20, { marker: 0xc2 }), "This image has too many scans to preview (20 scans of 4096 × 4096)."],
    ["a JPEG of 30,000 x 30,000", jpeg(30_000, 30_000), "This image is too large to preview (30000 × 30000)."],
    ["a JPEG whose thumbnail hides nothing: the frame counts", jpeg(5000, 5000, 1, { extra: [seg(0xe1, bytes(ascii("Exif\0\0"), sof(8, 8)))] }), "This image is too large to preview (5000 × 5000)."],
    ["a JPEG of no height", jpeg(100, 0), "This image could not be shown: its header declares no size."],
    ["a JPEG without scans", bytes([0xff, 0xd8], sof(8, 8), [0xff, 0xd9]), "This image could not be shown: its data ends before what its header declares."],
    ["a JPEG cut inside a segment", jpeg(8, 8).subarray(0, 12), "This image could not be shown: its data ends before what its header declares."],
    ["a GIF whose screen is 16,384 x 16,384", gif(16_384, 16_384, [gifFrame(1, 1)]), "This image is too large to preview (16384 × 16384)."],
    ["a GIF of 5,000 frames of 1,000 x 1,000", gif(1000, 1000, Array.from({ length: 5000 }, () => gifFrame(1, 1))), "This image is too large to preview (5,000 frames of 1000 × 1000)."],
    ["a GIF cut inside a frame", gif(10, 10, [gifFrame(10, 10)]).subarray(0, 30), "This image could not be shown: its data ends before what its header declares."],
    ["a run-length BMP of 20,000 x 20,000", bmp(20_000, 20_000, { bpp: 8, compression: 1, data: 100 }), "This image is too large to preview (20000 × 20000)."],
    ["a BMP whose rows are missing", bmp(100, 100, { data: 10 }), "This image could not be shown: its data ends before what its header declares."],
    ["a WebP of 16,383 x 16,383", riff(vp8x(16_383, 16_383), vp8(16_383, 16_383)), "This image is too large to preview (16383 × 16383)."],
    ["a WebP canvas larger than its image", riff(vp8x(16_384, 16_384), vp8(10, 10)), "This image could not be shown: its canvas and its image differ in size."],
    ["an animated WebP canvas of 16,777,216 x 16,777,216", riff(vp8x(GIG, GIG, 2), anmf(1, 1)), `This image is too large to preview (${GIG} × ${GIG}).`],
    ["an animated WebP of 1,000 frames of 4,000 x 4,000", riff(vp8x(4000, 4000, 2), ...Array.from({ length: 1000 }, () => anmf(1, 1))), "This image is too large to preview (1,000 frames of 4000 × 4000)."],
    ["a WebP frame outside its canvas", riff(vp8x(10, 10, 2), anmf(10, 10, 4)), "This image could not be shown: a frame lies outside the image."],
    ["a WebP cut short", riff(vp8(10, 10)).subarray(0, 24), "This image could not be shown: its data ends before what its header declares."],
    ["an AVIF of 20,000 x 20,000", avif("avif", ispe(20_000, 20_000)), "This image is too large to preview (20000 × 20000)."],
    ["an AVIF without a size", avif("avif"), "This image could not be shown: its header declares no size."],
    ["a HEIF image", avif("heic", ispe(10, 10)), "This file is not an image that Ostrel can preview."],
    ["an ICO holding a PNG of 16,384 x 16,384", ico([dib(16, 16), png(16_384, 16_384, { depth: 1, colour: 0 })]), "This image is too large to preview (16384 × 16384)."],
    ["an ICO whose entry lies past its end", ico([dib(16, 16)]).subarray(0, 40), "This image could not be shown: its data ends before what its header declares."],
    ["text", new TextEncoder().encode("hello, world"), "This file is not an image that Ostrel can preview."],
    ["an SVG", new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg"/>'), "This file is not an image that Ostrel can preview."],
    ["nothing", new Uint8Array(0), "This file is not an image that Ostrel can preview."],
  ])("%s", (_, file, message) => expect(() => checkImage(file)).toThrow(message));

  it.each<[string, Uint8Array]>([
    ["a PNG of 4,096 x 4,096", png(4096, 4096, { depth: 1, colour: 0 })],
    ["a progressive JPEG of 12 megapixels and 12 scans", jpeg(4032, 3024, 12, { marker: 0xc2 })],
    ["a GIF of 200 frames of 480 x 270", gif(480, 270, Array.from({ length: 200 }, () => gifFrame(480, 270)))],
  ])("%s passes", (_, file) => expect(() => checkImage(file)).not.toThrow());
});

describe("the size an image is drawn at", () => {
  it.each([
    [4000, 3000, 296, 288, 1, 296, 222],
    [4000, 3000, 296, 288, 2, 592, 444],
    [1000, 4000, 296, 288, 1, 72, 288],
    [100, 50, 296, 288, 2, 100, 50],
    [100_000, 1, 296, 288, 1, 296, 1],
    [4000, 3000, 296, 288, 3, 592, 444],
  ])("%i x %i in %i x %i at %f: %i x %i", (w, h, bw, bh, ratio, ww, wh) => expect(fitSize(w, h, bw, bh, ratio)).toEqual({ width: ww, height: wh }));
});
