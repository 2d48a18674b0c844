// Images the image-preview journeys make for themselves: small encoders for PNG (with APNG frames),
// GIF and BMP, and files whose headers declare what no preview should decode (huge sizes, many
// frames, many scans, truncated or lying data).
import { crc32, deflateSync } from "node:zlib";

const be32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v >>> 0); return b; };
const le16 = (v) => { const b = Buffer.alloc(2); b.writeUInt16LE(v); return b; };
const le32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); return b; };
const le24 = (v) => Buffer.from([v & 255, (v >>> 8) & 255, (v >>> 16) & 255]);

// ---- PNG ----------------------------------------------------------------------------------------

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const pngChunk = (type, data = Buffer.alloc(0)) => {
  const head = Buffer.concat([Buffer.from(type, "ascii"), data]);
  return Buffer.concat([be32(data.length), head, be32(crc32(head))]);
};
const ihdr = (w, h, depth, colour) => pngChunk("IHDR", Buffer.concat([be32(w), be32(h), Buffer.from([depth, colour, 0, 0, 0])]));

// An RGBA PNG whose pixel (x, y) is colour(x, y) -> [r, g, b, a].
export function rgbaPng(width, height, colour) {
  const raw = Buffer.alloc(height * (1 + width * 4));
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) raw.set(colour(x, y), y * (1 + width * 4) + 1 + x * 4);
  return Buffer.concat([PNG_SIGNATURE, ihdr(width, height, 8, 6), pngChunk("IDAT", deflateSync(raw, { level: 9 })), pngChunk("IEND")]);
}

// Black rows of a 1-bit grey image, packed as tightly as deflate can (a few KB for gigapixels).
const blackRows = (width, height) => deflateSync(Buffer.alloc(height * (1 + Math.ceil(width / 8))), { level: 9 });

// A 1-bit grey PNG of width x height, all black.
export const blackPng = (width, height) =>
  Buffer.concat([PNG_SIGNATURE, ihdr(width, height, 1, 0), pngChunk("IDAT", blackRows(width, height)), pngChunk("IEND")]);

// An APNG of `frames` full frames of width x height (1-bit grey).
export function apng(width, height, frames) {
  const data = blackRows(width, height);
  let seq = 0;
  const fctl = () => pngChunk("fcTL", Buffer.concat([be32(seq++), be32(width), be32(height), be32(0), be32(0), Buffer.from([0, 1, 0, 10, 0, 0])]));
  const parts = [PNG_SIGNATURE, ihdr(width, height, 1, 0), pngChunk("acTL", Buffer.concat([be32(frames), be32(0)])), fctl(), pngChunk("IDAT", data)];
  for (let i = 1; i < frames; i++) parts.push(fctl(), pngChunk("fdAT", Buffer.concat([be32(seq++), data])));
  parts.push(pngChunk("IEND"));
  return Buffer.concat(parts);
}

// A PNG whose header declares width x height of RGBA but whose data holds a few bytes.
export const lyingPng = (width, height) =>
  Buffer.concat([PNG_SIGNATURE, ihdr(width, height, 8, 6), pngChunk("IDAT", deflateSync(Buffer.alloc(64))), pngChunk("IEND")]);

// ---- GIF ----------------------------------------------------------------------------------------

// LZW codes of 9 bits with a clear code before the table would grow: simple and valid.
function lzw(indices) {
  const out = [];
  let acc = 0, bits = 0;
  const put = (code) => {
    acc |= code << bits;
    bits += 9;
    while (bits >= 8) {
      out.push(acc & 255);
      acc >>>= 8;
      bits -= 8;
    }
  };
  for (let i = 0; i < indices.length; i++) {
    if (i % 200 === 0) put(256);
    put(indices[i]);
  }
  put(257);
  if (bits > 0) out.push(acc & 255);
  const blocks = [];
  for (let i = 0; i < out.length; i += 255) blocks.push(Buffer.from([Math.min(255, out.length - i)]), Buffer.from(out.slice(i, i + 255)));
  return Buffer.concat([Buffer.from([8]), ...blocks, Buffer.from([0])]);
}

// A GIF of the logical screen width x height with a palette of 256 greys and one frame per entry
// of `frames`: { x, y, width, height, index(x, y) }.
export function gif(width, height, frames) {
  const palette = Buffer.alloc(768);
  for (let i = 0; i < 256; i++) palette.fill(i, i * 3, i * 3 + 3);
  const parts = [Buffer.from("GIF89a", "ascii"), le16(width), le16(height), Buffer.from([0xf7, 0, 0]), palette,
    Buffer.from([0x21, 0xff, 11]), Buffer.from("NETSCAPE2.0", "ascii"), Buffer.from([3, 1, 0, 0, 0])];
  for (const f of frames) {
    const px = [];
    for (let y = 0; y < f.height; y++) for (let x = 0; x < f.width; x++) px.push(f.index(x, y));
    parts.push(Buffer.from([0x21, 0xf9, 4, 0, 10, 0, 0, 0]), Buffer.from([0x2c]), le16(f.x ?? 0), le16(f.y ?? 0), le16(f.width), le16(f.height), Buffer.from([0]), lzw(px));
  }
  parts.push(Buffer.from([0x3b]));
  return Buffer.concat(parts);
}

// ---- BMP ----------------------------------------------------------------------------------------

// An 8-bit run-length BMP of width x height whose rows are all end-of-line codes.
export function rleBmp(width, height) {
  const rows = Buffer.alloc(height * 2 + 2);
  rows[height * 2 + 1] = 1;
  const offset = 54 + 1024;
  const info = Buffer.concat([le32(40), le32(width), le32(height), le16(1), le16(8), le32(1), le32(rows.length), Buffer.alloc(16)]);
  return Buffer.concat([Buffer.from("BM", "ascii"), le32(offset + rows.length), le32(0), le32(offset), info, Buffer.alloc(1024), rows]);
}

// ---- JPEG, WebP, AVIF and ICO headers -------------------------------------------------------------

const seg = (marker, data) => Buffer.concat([Buffer.from([0xff, marker]), Buffer.from([(data.length + 2) >> 8, (data.length + 2) & 255]), data]);

// A progressive JPEG of 8 x 8 grey whose scans number `scans`.
export function manyScansJpeg(scans) {
  const dqt = seg(0xdb, Buffer.concat([Buffer.from([0]), Buffer.alloc(64, 1)]));
  const sof = seg(0xc2, Buffer.from([8, 0, 8, 0, 8, 1, 1, 0x11, 0]));
  const dht = seg(0xc4, Buffer.concat([Buffer.from([0, 0, 1]), Buffer.alloc(14), Buffer.from([0])]));
  const sos = Buffer.concat([seg(0xda, Buffer.from([1, 1, 0, 0, 0, 0])), Buffer.from([0x00])]);
  return Buffer.concat([Buffer.from([0xff, 0xd8]), dqt, sof, dht, ...Array(scans).fill(sos), Buffer.from([0xff, 0xd9])]);
}

const riffChunk = (type, data) => Buffer.concat([Buffer.from(type, "ascii"), le32(data.length), data, Buffer.alloc(data.length & 1)]);
// An extended WebP whose canvas and image declare width x height, with a cut bitstream.
export function hugeWebp(width, height) {
  const vp8x = riffChunk("VP8X", Buffer.concat([Buffer.from([0, 0, 0, 0]), le24(width - 1), le24(height - 1)]));
  const vp8 = riffChunk("VP8 ", Buffer.concat([Buffer.from([0x10, 0x02, 0, 0x9d, 0x01, 0x2a]), le16(width), le16(height), Buffer.alloc(64)]));
  const body = Buffer.concat([Buffer.from("WEBP", "ascii"), vp8x, vp8]);
  return Buffer.concat([Buffer.from("RIFF", "ascii"), le32(body.length), body]);
}

// A lossless WebP whose image (VP8L, width x height in one colour) comes before a VP8X chunk that
// declares a canvas of 1 x 1: a decoder takes the first chunk's size.
export function webpImageBeforeCanvas(width, height) {
  const bits = ((width - 1) | ((height - 1) << 14)) >>> 0;
  const vp8l = riffChunk("VP8L", Buffer.concat([Buffer.from([0x2f]), le32(bits), Buffer.from([0x00, 0x00, 0x00])]));
  const vp8x = riffChunk("VP8X", Buffer.alloc(10));
  const body = Buffer.concat([Buffer.from("WEBP", "ascii"), vp8l, vp8x]);
  return Buffer.concat([Buffer.from("RIFF", "ascii"), le32(body.length), body]);
}

const box = (type, ...body) => { const inner = Buffer.concat(body); return Buffer.concat([be32(inner.length + 8), Buffer.from(type, "ascii"), inner]); };
// An AVIF whose image spatial extent is width x height (its coded data is missing).
export const hugeAvif = (width, height) => Buffer.concat([
  box("ftyp", Buffer.from("avif", "ascii"), be32(0), Buffer.from("avifmif1miaf", "ascii")),
  box("meta", Buffer.alloc(4), box("hdlr", Buffer.alloc(4), Buffer.alloc(4), Buffer.from("pict", "ascii"), Buffer.alloc(13)),
    box("pitm", Buffer.alloc(4), Buffer.from([0, 1])),
    box("iprp", box("ipco", box("ispe", Buffer.alloc(4), be32(width), be32(height))))),
]);

// An ICO of one entry holding `png`.
export const icoOf = (png) => Buffer.concat([Buffer.from([0, 0, 1, 0, 1, 0]), Buffer.from([0, 0, 0, 0, 1, 0, 32, 0]), le32(png.length), le32(22), png]);
