// What a text preview hands to the page's layout, bounded by what layout costs rather than by
// what was read. The engine's line layout grows faster than the text in three cases: JSON whose
// nesting makes re-indenting write the indentation over and over, one paragraph of many
// direction changes (every change is a run of its own that the paragraph reorders), and one
// grapheme of thousands of combining marks. Re-indenting stops at a size and a depth (the text
// is then shown as it came), the text is laid out in blocks of bounded size and direction
// changes, handed to layout a few at a time (see TextPreviewView.tsx), and a grapheme keeps a
// bounded number of marks. No character other than surplus marks is dropped: a block boundary
// only moves where a long line wraps.

// Re-indented JSON may be twice the bytes a text preview fetches: far more than the indentation
// of real files adds, far below what nesting alone can write.
export const PRETTY_MAX_CHARS = 524_288;
// Deeper than any data file nests; a document nested deeper is shown as it came.
export const PRETTY_MAX_DEPTH = 100;
// A block ends at the first line end past this many characters or after this many lines; a
// longer line is split. Blocks are the steps in which the preview is handed to layout.
export const BLOCK_CHARS = 512;
export const BLOCK_LINES = 64;
// A block ends before a change of direction past this many. Ordinary mixed-direction lines
// change direction a few times; text that changes at every letter makes blocks this long.
export const BLOCK_TURNS = 64;
// Combining marks kept on one character: the stream-safe bound of Unicode text (30 in a row).
export const MAX_MARKS = 30;

// Re-indents parsed JSON as JSON.stringify(value, null, 2) does, or answers null when the result
// would pass `maxChars` or nest deeper than `maxDepth`.
export function indentJson(value: unknown, maxChars = PRETTY_MAX_CHARS, maxDepth = PRETTY_MAX_DEPTH): string | null {
  const out: string[] = [];
  let size = 0;
  const stop = {};
  const put = (s: string) => {
    size += s.length;
    if (size > maxChars) throw stop;
    out.push(s);
  };
  const write = (v: unknown, depth: number) => {
    if (v === null || typeof v !== "object") return put(JSON.stringify(v));
    if (depth >= maxDepth) throw stop;
    const inner = `\n${"  ".repeat(depth + 1)}`;
    const close = `\n${"  ".repeat(depth)}`;
    if (Array.isArray(v)) {
      if (v.length === 0) return put("[]");
      v.forEach((item, i) => {
        put(i ? `,${inner}` : `[${inner}`);
        write(item, depth + 1);
      });
      return put(`${close}]`);
    }
    const keys = Object.keys(v);
    if (keys.length === 0) return put("{}");
    keys.forEach((k, i) => {
      put(`${i ? "," : "{"}${inner}${JSON.stringify(k)}: `);
      write((v as Record<string, unknown>)[k], depth + 1);
    });
    put(`${close}}`);
  };
  try {
    write(value, 0);
  } catch (e) {
    if (e === stop) return null;
    throw e;
  }
  return out.join("");
}

// A piece of a block: text, or the count of combining marks left out at that place.
export type TextPiece = string | { marksLeftOut: number };
export interface TextLayout {
  blocks: TextPiece[][];
  marksLeftOut: number;
}

// Code points that extend the character before them into one grapheme.
const EXTENDING = /[\p{M}\p{Grapheme_Extend}\p{Emoji_Modifier}\u200d\u1160-\u11ff\ud7b0-\ud7ff]/u;
// A pictograph after a zero-width joiner joins the grapheme before it too.
const PICTOGRAPH = /\p{Extended_Pictographic}/u;
// Characters of bidirectional class R, AL or AN (Unicode 15, unassigned code points by their
// default class): Hebrew, Arabic, Syriac, Thaana, N'Ko and the other right-to-left scripts, their
// punctuation (U+05BE, U+05F3) and the Arabic-Indic digits. A script's regular expressions cannot
// ask for the class, hence the table.
const RIGHT_TO_LEFT =
  /[\u0590\u05be\u05c0\u05c3\u05c6\u05c8-\u0605\u0608\u060b\u060d\u061b-\u064a\u0660-\u0669\u066b-\u066f\u0671-\u06d5\u06dd\u06e5-\u06e6\u06ee-\u06ef\u06fa-\u0710\u0712-\u072f\u074b-\u07a5\u07b1-\u07ea\u07f4-\u07f5\u07fa-\u07fc\u07fe-\u0815\u081a\u0824\u0828\u082e-\u0858\u085c-\u0897\u08a0-\u08c9\u08e2\u200f\ufb1d\ufb1f-\ufb28\ufb2a-\ufd3d\ufd50-\ufdce\ufdf0-\ufdfc\ufe70-\ufefe\u{10800}-\u{1091e}\u{10920}-\u{10a00}\u{10a04}\u{10a07}-\u{10a0b}\u{10a10}-\u{10a37}\u{10a3b}-\u{10a3e}\u{10a40}-\u{10ae4}\u{10ae7}-\u{10b38}\u{10b40}-\u{10d23}\u{10d28}-\u{10eaa}\u{10ead}-\u{10efc}\u{10f00}-\u{10f45}\u{10f51}-\u{10f81}\u{10f86}-\u{10fff}\u{1e800}-\u{1e8cf}\u{1e8d7}-\u{1e943}\u{1e94b}-\u{1eeef}\u{1eef2}-\u{1efff}]/u;
const LETTER = /\p{L}/u;
// Explicit embeddings, overrides, isolates and marks: each counts as a change of direction.
const DIRECTION_CONTROL = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/u;

type Direction = 0 | 1 | 2; // none yet, left to right, right to left

const isLatin = (code: number) => (code | 0x20) >= 0x61 && (code | 0x20) <= 0x7a;

// Splits text into blocks for layout and drops combining marks past `maxMarks` in a row.
export function layoutBlocks(
  text: string,
  limits = { blockChars: BLOCK_CHARS, blockLines: BLOCK_LINES, blockTurns: BLOCK_TURNS, maxMarks: MAX_MARKS },
): TextLayout {
  const blocks: TextPiece[][] = [];
  let block: TextPiece[] = [];
  let start = 0; // start of the text not yet put into a piece
  let chars = 0;
  let lineChars = 0;
  let lines = 0;
  let turns = 0;
  let direction: Direction = 0;
  let marks = 0;
  let joiner = false;
  let dropped = 0; // marks dropped just before `start`
  let marksLeftOut = 0;
  const flush = (end: number) => {
    if (end > start) block.push(text.slice(start, end));
    start = end;
  };
  const endBlock = (at: number) => {
    flush(at);
    if (block.length) blocks.push(block);
    block = [];
    chars = lineChars = lines = turns = 0;
    direction = 0;
  };
  for (let i = 0; i < text.length; ) {
    const code = text.codePointAt(i)!;
    const width = code > 0xffff ? 2 : 1;
    const ch = code < 0x80 ? "" : String.fromCodePoint(code);
    const extending = ch !== "" && (EXTENDING.test(ch) || (joiner && PICTOGRAPH.test(ch)));
    joiner = ch === "\u200d";
    if (extending) {
      // Marks never start a block: they stay on the character they extend.
      if (++marks > limits.maxMarks) {
        if (dropped === 0) flush(i);
        dropped += 1;
        marksLeftOut += 1;
        start = i + width;
      } else {
        chars += 1;
        lineChars += 1;
      }
      i += width;
      continue;
    }
    marks = 0;
    if (dropped > 0) {
      block.push({ marksLeftOut: dropped });
      dropped = 0;
    }
    if (code === 0x0a) {
      i += 1;
      chars += 1;
      lineChars = 0;
      if (chars >= limits.blockChars || ++lines >= limits.blockLines) endBlock(i);
      continue;
    }
    const control = ch !== "" && DIRECTION_CONTROL.test(ch);
    let next: Direction = direction;
    if (code < 0x80) next = isLatin(code) ? 1 : direction;
    else if (!control && RIGHT_TO_LEFT.test(ch)) next = 2;
    else if (!control && LETTER.test(ch)) next = 1;
    const turn = control || (direction !== 0 && next !== direction);
    if ((turn && turns >= limits.blockTurns) || lineChars >= limits.blockChars) endBlock(i);
    else if (turn) turns += 1;
    direction = next;
    i += width;
    chars += 1;
    lineChars += 1;
  }
  if (dropped > 0) block.push({ marksLeftOut: dropped });
  endBlock(text.length);
  return { blocks, marksLeftOut };
}
