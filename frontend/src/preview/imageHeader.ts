// What an image declares, read from its header and structure before any decoder sees it: the
// format, the size the decoder must fill for each frame, the number of frames and, for JPEG, the
// number of scans. A preview is refused when the declaration is above the bounds below, when the
// header cannot be read, when the format is unknown, or when the data contradicts what it declares.
// Pure functions over the bytes; nothing here decodes pixels.
import { countLabel } from "../lib/format";

// The largest frame decoded for a preview, in pixels (4096 x 4096). The panel shows at most a few
// hundred pixels a side, so this is not what a preview needs but what the common sources make (a
// phone's 12-megapixel photo, a screenshot of a large display); the decoder fills the whole frame
// (4 bytes a pixel: 64 MB here) before it is scaled down to the panel, and the web process must
// stay a few hundred MB above its idle size. The PDF preview leaves images over this size out.
export const IMAGE_MAX_FRAME_PIXELS = 16_777_216;
// All frames of an animation together: only the first is drawn, but a file that declares more than
// 16 full frames of the largest size is no animation worth previewing, and a decoder that plays it
// or reads ahead pays for every frame.
export const IMAGE_MAX_TOTAL_PIXELS = 16 * IMAGE_MAX_FRAME_PIXELS;
// A JPEG's scans: the common encoders write 1 (baseline) to about a dozen (progressive); the decoder
// goes over the whole frame once per scan, so 10,000 scans of a small image cost minutes.
export const JPEG_MAX_SCANS = 64;
// Scans times the frame's pixels: the decoder's passes over the frame (a 12-megapixel photo may
// have 20 scans; a 4096 x 4096 image 16).
export const JPEG_MAX_SCAN_PIXELS = 16 * IMAGE_MAX_FRAME_PIXELS;
// An ICO's entries (real icons hold up to about a dozen sizes).
const ICO_MAX_ENTRIES = 256;
// Deflate packs at most 1,032 bytes into one: compressed data below the raw size over this cannot
// hold the image its header declares.
const DEFLATE_MAX_RATIO = 1032;

export type ImageFormat = "png" | "jpeg" | "gif" | "bmp" | "webp" | "avif" | "ico";

export interface ImageHeader {
  format: ImageFormat;
  // The size of the first (or largest) frame, what the decoder fills.
  width: number;
  height: number;
  frames: number;
  // Pixels of all frames together.
  totalPixels: number;
  // JPEG only: the number of scans (start-of-scan markers).
  scans?: number;
}

export class ImageRefusal extends Error {}

const damaged = (why: string) => new ImageRefusal(`This image could not be shown: ${why}.`);
const TRUNCATED = "its data ends before what its header declares";
const UNREADABLE = "its header cannot be read";

// Reads what the bytes declare; throws an ImageRefusal whose message is the text to show.
export function readImageHeader(bytes: Uint8Array): ImageHeader {
  const b = bytes;
  const at = (sig: number[], pos = 0) => b.length >= pos + sig.length && sig.every((v, i) => b[pos + i] === v);
  if (at([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return readPng(b);
  if (at([0xff, 0xd8, 0xff])) return readJpeg(b);
  if (at([0x47, 0x49, 0x46, 0x38]) && (b[4] === 0x37 || b[4] === 0x39) && b[5] === 0x61) return readGif(b);
  if (at([0x42, 0x4d])) return readBmp(b);
  if (at([0x52, 0x49, 0x46, 0x46]) && at([0x57, 0x45, 0x42, 0x50], 8)) return readWebp(b);
  if (at([0x66, 0x74, 0x79, 0x70], 4)) return readAvif(b);
  if (at([0, 0, 1, 0]) || at([0, 0, 2, 0])) return readIco(b);
  throw new ImageRefusal("This file is not an image that Ostrel can preview.");
}

// The header checked against the bounds; answers it when a preview may decode the image.
export function checkImage(bytes: Uint8Array): ImageHeader {
  const h = readImageHeader(bytes);
  if (!(h.width >= 1 && h.height >= 1)) throw damaged("its header declares no size");
  const frame = h.width * h.height;
  if (frame > IMAGE_MAX_FRAME_PIXELS) throw new ImageRefusal(`This image is too large to preview (${size(h)}).`);
  if (h.totalPixels > IMAGE_MAX_TOTAL_PIXELS)
    throw new ImageRefusal(`This image is too large to preview (${countLabel(h.frames, h.format === "ico" ? "size" : "frame")} of ${size(h)}).`);
  if (h.scans !== undefined && (h.scans > JPEG_MAX_SCANS || h.scans * frame > JPEG_MAX_SCAN_PIXELS))
    throw new ImageRefusal(`This image has too many scans to preview (${countLabel(h.scans, "scan")} of ${size(h)}).`);
  return h;
}

const size = (h: { width: number; height: number }) => `${h.width} × ${h.height}`;

const u16be = (b: Uint8Array, p: number) => (b[p] << 8) | b[p + 1];
const u32be = (b: Uint8Array, p: number) => ((b[p] << 24) | (b[p + 1] << 16) | (b[p + 2] << 8) | b[p + 3]) >>> 0;
const u16le = (b: Uint8Array, p: number) => b[p] | (b[p + 1] << 8);
const u24le = (b: Uint8Array, p: number) => b[p] | (b[p + 1] << 8) | (b[p + 2] << 16);
const u32le = (b: Uint8Array, p: number) => (b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (b[p + 3] << 24)) >>> 0;
const i32le = (b: Uint8Array, p: number) => b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (b[p + 3] << 24);
const tag = (b: Uint8Array, p: number) => String.fromCharCode(b[p], b[p + 1], b[p + 2], b[p + 3]);

// PNG: IHDR first, then chunks to IEND. An animation (acTL) counts the area of every frame control
// chunk (fcTL), plus the default image when it is not the first frame.
function readPng(b: Uint8Array): ImageHeader {
  if (b.length < 33 || tag(b, 12) !== "IHDR" || u32be(b, 8) !== 13) throw damaged(UNREADABLE);
  const width = u32be(b, 16), height = u32be(b, 20);
  const depth = b[24], colour = b[25];
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[colour];
  if (!channels || ![1, 2, 4, 8, 16].includes(depth) || width === 0 || height === 0 || width > 0x7fffffff || height > 0x7fffffff)
    throw damaged(UNREADABLE);
  let pos = 8, ended = false, animated = false, declaredFrames = 0, frames = 0, framePixels = 0, idat = 0;
  let defaultIsFrame = false;
  while (pos + 12 <= b.length) {
    const len = u32be(b, pos), type = tag(b, pos + 4), data = pos + 8;
    if (len > 0x7fffffff || data + len + 4 > b.length) throw damaged(TRUNCATED);
    if (type === "acTL" && len >= 8) {
      animated = true;
      declaredFrames = u32be(b, data);
    } else if (type === "fcTL" && len >= 26) {
      const w = u32be(b, data + 4), h = u32be(b, data + 8), x = u32be(b, data + 12), y = u32be(b, data + 16);
      if (w === 0 || h === 0 || x + w > width || y + h > height) throw damaged("a frame lies outside the image");
      if (idat === 0) defaultIsFrame = true;
      frames++;
      framePixels += w * h;
    } else if (type === "IDAT") idat += len;
    else if (type === "IEND") {
      ended = true;
      break;
    }
    pos = data + len + 4;
  }
  if (!ended || idat === 0) throw damaged(TRUNCATED);
  const raw = height * (1 + Math.ceil((width * channels * depth) / 8));
  if (idat < raw / DEFLATE_MAX_RATIO) throw damaged(TRUNCATED);
  if (!animated) return { format: "png", width, height, frames: 1, totalPixels: width * height };
  if (frames !== declaredFrames || frames === 0) throw damaged("its frame count does not match its frames");
  const total = framePixels + (defaultIsFrame ? 0 : width * height);
  return { format: "png", width, height, frames, totalPixels: total };
}

const JPEG_SOF = new Set([0xc0, 0xc1, 0xc2, 0xc3, 0xc5, 0xc6, 0xc7, 0xc9, 0xca, 0xcb, 0xcd, 0xce, 0xcf]);

// JPEG: marker segments from SOI; the frame size from every SOF, scans counted by SOS (the entropy
// coded data after each is skipped to its next marker).
function readJpeg(b: Uint8Array): ImageHeader {
  let pos = 2, width = 0, height = 0, frames = 0, scans = 0, totalPixels = 0;
  for (;;) {
    // Stray bytes before a marker are skipped, as decoders do, and so are fill bytes (0xFF).
    while (pos < b.length && b[pos] !== 0xff) pos++;
    while (pos + 1 < b.length && b[pos + 1] === 0xff) pos++;
    if (pos + 1 >= b.length) break;
    const marker = b[pos + 1];
    if (marker === 0xd9) break;
    if (marker === 0x01 || marker === 0x00 || (marker >= 0xd0 && marker <= 0xd8)) {
      pos += 2;
      continue;
    }
    if (pos + 4 > b.length) throw damaged(TRUNCATED);
    const len = u16be(b, pos + 2);
    if (len < 2 || pos + 2 + len > b.length) throw damaged(TRUNCATED);
    const seg = pos + 4;
    if (JPEG_SOF.has(marker)) {
      if (len < 8) throw damaged(UNREADABLE);
      const h = u16be(b, seg + 1), w = u16be(b, seg + 3);
      if (w === 0 || h === 0) throw damaged("its header declares no size");
      frames++;
      totalPixels += w * h;
      if (w * h > width * height) [width, height] = [w, h];
    }
    pos += 2 + len;
    if (marker === 0xda) {
      if (frames === 0) throw damaged(UNREADABLE);
      scans++;
      // Entropy-coded data runs to the next marker other than a stuffed zero or a restart.
      while (pos + 1 < b.length && !(b[pos] === 0xff && b[pos + 1] !== 0 && !(b[pos + 1] >= 0xd0 && b[pos + 1] <= 0xd7))) pos++;
    }
  }
  if (frames === 0 || scans === 0) throw damaged(TRUNCATED);
  return { format: "jpeg", width, height, frames, totalPixels: Math.max(totalPixels, width * height), scans };
}

// GIF: the logical screen, then blocks to the trailer. Every frame is drawn onto the screen, so
// each costs the screen's area (grown to the frames that reach past it).
function readGif(b: Uint8Array): ImageHeader {
  if (b.length < 13) throw damaged(UNREADABLE);
  let width = u16le(b, 6), height = u16le(b, 8);
  let pos = 13 + (b[10] & 0x80 ? 3 << ((b[10] & 7) + 1) : 0);
  let frames = 0;
  const skipBlocks = () => {
    for (;;) {
      if (pos >= b.length) throw damaged(TRUNCATED);
      const n = b[pos++];
      if (n === 0) return;
      pos += n;
    }
  };
  for (;;) {
    if (pos >= b.length) {
      // A missing trailer after whole frames is common and harmless.
      if (frames > 0) break;
      throw damaged(TRUNCATED);
    }
    const block = b[pos++];
    if (block === 0x3b) break;
    if (block === 0x21) {
      pos++;
      skipBlocks();
    } else if (block === 0x2c) {
      if (pos + 10 > b.length) throw damaged(TRUNCATED);
      const x = u16le(b, pos), y = u16le(b, pos + 2), w = u16le(b, pos + 4), h = u16le(b, pos + 6), flags = b[pos + 8];
      pos += 9 + (flags & 0x80 ? 3 << ((flags & 7) + 1) : 0);
      pos++; // the LZW minimum code size
      skipBlocks();
      width = Math.max(width, x + w);
      height = Math.max(height, y + h);
      frames++;
    } else if (frames > 0) break; // decoders stop at an unknown block after whole frames
    else throw damaged(UNREADABLE);
  }
  return { format: "gif", width, height, frames, totalPixels: frames * width * height };
}

// BMP: the file header, then the core (12 bytes) or info header (40 or more) with the size.
function readBmp(b: Uint8Array): ImageHeader {
  if (b.length < 26) throw damaged(UNREADABLE);
  const offset = u32le(b, 10), info = u32le(b, 14);
  let width: number, height: number;
  if (info === 12) [width, height] = [u16le(b, 18), u16le(b, 20)];
  else if (info >= 40 && b.length >= 34) [width, height] = [i32le(b, 18), Math.abs(i32le(b, 22))];
  else throw damaged(UNREADABLE);
  if (offset > b.length || offset < 14 + info) throw damaged(TRUNCATED);
  // Uncompressed rows (plain or bit fields) must all be there; run-length data has no lower bound.
  const bpp = info === 12 ? u16le(b, 24) : u16le(b, 28), compression = info === 12 ? 0 : u32le(b, 30);
  if ((compression === 0 || compression === 3) && width > 0 && b.length - offset < Math.floor((bpp * width + 31) / 32) * 4 * height)
    throw damaged(TRUNCATED);
  return { format: "bmp", width, height, frames: 1, totalPixels: width * height };
}

// WebP: RIFF chunks. A simple file holds one VP8 or VP8L bitstream; an extended one (VP8X) declares
// the canvas, and an animation one ANMF chunk per frame, each drawn onto the canvas.
function readWebp(b: Uint8Array): ImageHeader {
  const end = Math.min(b.length, 8 + u32le(b, 4));
  let pos = 12, width = 0, height = 0, canvas = false, frames = 0, bitstream = false;
  while (pos + 8 <= end) {
    const type = tag(b, pos), len = u32le(b, pos + 4), data = pos + 8;
    if (data + len > end) throw damaged(TRUNCATED);
    if (type === "VP8X" && len >= 10) {
      canvas = true;
      width = u24le(b, data + 4) + 1;
      height = u24le(b, data + 7) + 1;
    } else if (type === "ANMF" && len >= 16) {
      const x = u24le(b, data) * 2, y = u24le(b, data + 3) * 2, w = u24le(b, data + 6) + 1, h = u24le(b, data + 9) + 1;
      if (!canvas || x + w > width || y + h > height) throw damaged("a frame lies outside the image");
      frames++;
    } else if ((type === "VP8 " || type === "VP8L") && !bitstream) {
      bitstream = true;
      const [w, h] = type === "VP8 " ? vp8Size(b, data, len) : vp8lSize(b, data, len);
      if (canvas && (w !== width || h !== height)) throw damaged("its canvas and its image differ in size");
      if (!canvas) [width, height] = [w, h];
    }
    pos = data + len + (len & 1);
  }
  if (frames === 0 && !bitstream) throw damaged(TRUNCATED);
  const n = Math.max(1, frames);
  return { format: "webp", width, height, frames: n, totalPixels: n * width * height };
}

function vp8Size(b: Uint8Array, p: number, len: number): [number, number] {
  if (len < 10 || b[p + 3] !== 0x9d || b[p + 4] !== 0x01 || b[p + 5] !== 0x2a) throw damaged(UNREADABLE);
  return [u16le(b, p + 6) & 0x3fff, u16le(b, p + 8) & 0x3fff];
}

function vp8lSize(b: Uint8Array, p: number, len: number): [number, number] {
  if (len < 5 || b[p] !== 0x2f) throw damaged(UNREADABLE);
  const bits = u32le(b, p + 1);
  return [(bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1];
}

const BMFF_CONTAINERS = new Set(["moov", "trak", "mdia", "minf", "stbl", "iprp", "ipco"]);

// AVIF: ISO-BMFF boxes after an ftyp of the AVIF brands. A still image's size is its largest image
// spatial extent (ispe, in meta/iprp/ipco); an image sequence counts the samples of its tracks.
function readAvif(b: Uint8Array): ImageHeader {
  const ftyp = u32be(b, 0);
  if (ftyp < 16 || ftyp > b.length) throw damaged(UNREADABLE);
  const brands: string[] = [];
  for (let p = 8; p + 4 <= ftyp; p += 4) if (p !== 12) brands.push(tag(b, p));
  if (!brands.includes("avif") && !brands.includes("avis")) throw new ImageRefusal("This file is not an image that Ostrel can preview.");
  let width = 0, height = 0, samples = 0, boxes = 0;
  const walk = (start: number, end: number, depth: number) => {
    let pos = start;
    while (pos + 8 <= end) {
      if (++boxes > 100_000 || depth > 16) throw damaged(UNREADABLE);
      let len = u32be(b, pos);
      const type = tag(b, pos + 4);
      let data = pos + 8;
      if (len === 1) {
        if (pos + 16 > end || u32be(b, pos + 8) !== 0) throw damaged(UNREADABLE);
        len = u32be(b, pos + 12);
        data = pos + 16;
      } else if (len === 0) len = end - pos;
      if (len < data - pos || pos + len > end) throw damaged(TRUNCATED);
      const boxEnd = pos + len;
      if (type === "meta") walk(data + 4, boxEnd, depth + 1);
      else if (BMFF_CONTAINERS.has(type)) walk(data, boxEnd, depth + 1);
      else if (type === "ispe" && boxEnd - data >= 12) {
        const w = u32be(b, data + 4), h = u32be(b, data + 8);
        if (w * h > width * height) [width, height] = [w, h];
      } else if (type === "tkhd" && boxEnd - data >= 84) {
        const o = b[data] === 1 ? 88 : 76;
        if (boxEnd - data >= o + 8) {
          const w = u32be(b, data + o) >>> 16, h = u32be(b, data + o + 4) >>> 16;
          if (w * h > width * height) [width, height] = [w, h];
        }
      } else if (type === "stsz" && boxEnd - data >= 12) samples += u32be(b, data + 8);
      pos = boxEnd;
    }
  };
  walk(0, b.length, 0);
  if (width === 0 || height === 0) throw damaged("its header declares no size");
  const frames = Math.max(1, samples);
  return { format: "avif", width, height, frames, totalPixels: frames * width * height };
}

// ICO and CUR: the directory of entries; an entry's size is that of its embedded PNG or bitmap
// (whose header the directory's bytes may contradict), and the decoder may draw any of them.
function readIco(b: Uint8Array): ImageHeader {
  const count = u16le(b, 4);
  if (count === 0 || count > ICO_MAX_ENTRIES) throw damaged(UNREADABLE);
  if (6 + count * 16 > b.length) throw damaged(TRUNCATED);
  let width = 0, height = 0, total = 0;
  for (let i = 0; i < count; i++) {
    const e = 6 + i * 16;
    const len = u32le(b, e + 8), off = u32le(b, e + 12);
    if (off < 6 + count * 16 || off + len > b.length || len < 16) throw damaged(TRUNCATED);
    const data = b.subarray(off, off + len);
    let w: number, h: number;
    if (data[0] === 0x89 && data[1] === 0x50 && data[2] === 0x4e && data[3] === 0x47) ({ width: w, height: h } = readPng(data));
    else if (u32le(data, 0) >= 40) [w, h] = [i32le(data, 4), Math.abs(i32le(data, 8)) / 2];
    else throw damaged(UNREADABLE);
    if (!(w >= 1 && h >= 1)) throw damaged("its header declares no size");
    total += w * h;
    if (w * h > width * height) [width, height] = [w, h];
  }
  return { format: "ico", width, height, frames: count, totalPixels: total };
}

// The size in device pixels a w x h image is drawn at to fit a box of boxWidth x boxHeight CSS
// pixels: never larger than the image, never below one pixel a side.
export function fitSize(w: number, h: number, boxWidth: number, boxHeight: number, pixelRatio: number): { width: number; height: number } {
  const ratio = Math.min(2, Math.max(1, pixelRatio || 1));
  const scale = Math.min(1, (boxWidth * ratio) / w, (boxHeight * ratio) / h);
  return { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) };
}
