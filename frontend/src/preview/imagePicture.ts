// The answer of preview_image: the picture the program's decoder process drew for the panel. The
// page never sees the object's own bytes: only this small PNG, which the decoder wrote at the
// size it is shown at, and which the program checked to be exactly that PNG. A 12-byte head
// precedes it: the image's declared width and height and its flags (1: animated, the first frame
// is drawn; 2: its data ended early, the part that could be read is drawn), each a 32-bit
// little-endian number.
export interface ImagePicture {
  width: number;
  height: number;
  animated: boolean;
  partial: boolean;
  png: Blob;
}

const HEAD = 12;

export function imagePicture(answer: ArrayBuffer): ImagePicture {
  if (answer.byteLength <= HEAD) throw { code: "io", message: "This image could not be drawn.", retryable: false };
  const head = new DataView(answer, 0, HEAD);
  return {
    width: head.getUint32(0, true),
    height: head.getUint32(4, true),
    animated: (head.getUint32(8, true) & 1) === 1,
    partial: (head.getUint32(8, true) & 2) === 2,
    png: new Blob([answer.slice(HEAD)], { type: "image/png" }),
  };
}
