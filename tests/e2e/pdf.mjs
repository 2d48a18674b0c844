// PDF files the journeys make: a small valid one with a line of text, and hostile ones that a
// preview must survive.
import { createDeflate, deflateSync } from "node:zlib";

// A PDF of the given objects (numbered from 1, the first the catalogue; texts or byte buffers)
// with a correct xref table.
export function pdfOf(objs) {
  const parts = [Buffer.from("%PDF-1.4\n", "latin1")];
  let length = parts[0].length;
  const offsets = [];
  objs.forEach((o, i) => {
    offsets.push(length);
    const part = Buffer.concat([Buffer.from(`${i + 1} 0 obj\n`, "latin1"), Buffer.isBuffer(o) ? o : Buffer.from(o, "latin1"), Buffer.from("\nendobj\n", "latin1")]);
    parts.push(part);
    length += part.length;
  });
  let tail = `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) tail += `${String(o).padStart(10, "0")} 00000 n \n`;
  tail += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${length}\n%%EOF\n`;
  return Buffer.concat([...parts, Buffer.from(tail, "latin1")]);
}

// One page of width x height units with `text` in 18 pt Helvetica at (20, 40), listed `kids` times
// in the page tree; `count` is what the tree claims.
export function tinyPdf({ text = "Hello PDF", width = 200, height = 100, kids = 1, count = kids } = {}) {
  const content = `BT /F1 18 Tf 20 40 Td (${text}) Tj ET`;
  return pdfOf([
    "<< /Type /Catalog /Pages 2 0 R >>",
    `<< /Type /Pages /Kids [${"3 0 R ".repeat(kids)}] /Count ${count} >>`,
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>`,
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ]);
}

// A PDF header followed by bytes that are no PDF at all.
export function damagedPdf() {
  const noise = Buffer.alloc(64 * 1024);
  for (let i = 0; i < noise.length; i++) noise[i] = (i * 7919 + 13) & 255;
  return Buffer.concat([Buffer.from("%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R"), noise]);
}

// A page whose content stream is a few MB that unpack to `mib` MiB of spaces.
export async function unpackingPdf(mib) {
  const deflate = createDeflate({ level: 1 });
  const chunks = [];
  deflate.on("data", (c) => chunks.push(c));
  const done = new Promise((resolve) => deflate.on("end", resolve));
  const spaces = Buffer.alloc(1024 * 1024, 32);
  for (let i = 0; i < mib; i++) if (!deflate.write(spaces)) await new Promise((resolve) => deflate.once("drain", resolve));
  deflate.end();
  await done;
  const z = Buffer.concat(chunks);
  return pdfOf([
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
    Buffer.concat([Buffer.from(`<< /Length ${z.length} /Filter /FlateDecode >>\nstream\n`, "latin1"), z, Buffer.from("\nendstream", "latin1")]),
  ]);
}

// A deflated stream object of the given bytes, with more entries of its dictionary.
function deflatedStream(body, dict = "") {
  const z = deflateSync(body, { level: 9 });
  return Buffer.concat([Buffer.from(`<< /Length ${z.length} /Filter /FlateDecode ${dict} >>\nstream\n`, "latin1"), z, Buffer.from("\nendstream", "latin1")]);
}

// One page of 600 x 800 units filled by a free-form triangle mesh shading (type 4) of
// `triangles` triangles, each covering half the page: a strip whose every vertex is a corner.
export function meshPdf(triangles) {
  const vertex = (flag, corner, i) => [flag, corner & 1 ? 255 : 0, corner & 2 ? 255 : 0, (i * 37) & 255, (i * 91) & 255, (i * 53) & 255];
  const data = [vertex(0, 0, 0), vertex(0, 1, 1), vertex(0, 2, 2)];
  for (let i = 1; i < triangles; i++) data.push(vertex(1, [3, 0, 1, 2][i % 4], i + 2));
  const mesh = deflatedStream(Buffer.from(data.flat()),
    "/ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 /Decode [0 600 0 800 0 1 0 1 0 1]");
  return pdfOf([
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Contents 4 0 R /Resources << /Shading << /Sh0 5 0 R >> >> >>",
    deflatedStream(Buffer.from("/Sh0 sh", "latin1")),
    mesh,
  ]);
}

// One page with one text operator showing `glyphs` glyphs of Helvetica.
export function manyGlyphsPdf(glyphs) {
  return pdfOf([
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    deflatedStream(Buffer.from(`BT /F1 12 Tf 20 400 Td (${"W".repeat(glyphs)}) Tj ET`, "latin1")),
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ]);
}
