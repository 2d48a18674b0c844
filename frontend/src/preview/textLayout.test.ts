import { describe, expect, it } from "vitest";
import { BLOCK_CHARS, BLOCK_LINES, BLOCK_TURNS, indentJson, layoutBlocks, MAX_MARKS, PRETTY_MAX_CHARS, type TextPiece } from "./textLayout";
import { textPreview } from "./previewModel";

const textOf = (blocks: TextPiece[][]) => blocks.map((b) => b.filter((p) => typeof p === "string").join("")).join("");
const nested = (depth: number) => "[".repeat(depth) + "]".repeat(depth);
const bytes = (text: string) => new TextEncoder().encode(text).buffer as ArrayBuffer;

describe("indentJson", () => {
  it.each([
    ["scalars", [null, true, 0, -0, 1.5e300, "x"]],
    ["empty containers", { a: [], b: {}, c: [[], {}] }],
    ["escapes and other scripts in keys and strings", { "q\"\\\n": "tab\there \u2028 \ud83d\ude00 שלום", "": 1 }],
    ["a key named like the prototype", JSON.parse('{"__proto__": {"x": 1}, "constructor": 2}')],
    ["nesting below the bound", JSON.parse(nested(99))],
  ])("%s: as JSON.stringify with two spaces", (_n, v) => expect(indentJson(v)).toBe(JSON.stringify(v, null, 2)));

  it.each([
    ["nested deeper than the bound", JSON.parse(nested(101)), PRETTY_MAX_CHARS, 100],
    ["output past the size bound", Array.from({ length: 1000 }, () => "0123456789"), 10_000, 100],
    ["a small deep file that re-indents to far more than it is", JSON.parse(nested(5_000)), PRETTY_MAX_CHARS, 10_000],
  ])("%s: not re-indented", (_n, v, chars, depth) => expect(indentJson(v, chars, depth)).toBeNull());

  it("a 24 KB nested JSON file is shown as it came, not re-indented", () => {
    const text = `{"a":${nested(12_000)}}`;
    expect(textPreview(bytes(text), { key: "deep.json", size: text.length })).toEqual({ binary: false, text, truncatedNote: null });
  });
});

describe("layoutBlocks", () => {
  const hebrewLatin = "אa".repeat(9_000);
  const accents = `a${"\u0301".repeat(87_000)}`;
  it.each([
    ["a short text", "hello\nworld\n"],
    ["a 256 KiB line", "x".repeat(262_144)],
    ["many short lines", "line of text\n".repeat(20_000)],
    ["alternating Hebrew and Latin letters", hebrewLatin],
    ["Arabic words among Latin ones", "مرحبا hello عالم world ".repeat(2_000)],
    ["explicit direction controls", "\u202ea\u202c\u2067b\u2069".repeat(5_000)],
    ["characters outside the basic plane", "😀𝒜".repeat(5_000)],
    ["accented letters", "e\u0301".repeat(10_000)],
  ])("%s: every character kept, no block starts inside a character", (_n, text) => {
    const { blocks, marksLeftOut } = layoutBlocks(text);
    expect(marksLeftOut).toBe(0);
    expect(textOf(blocks)).toBe(text);
    for (const b of blocks) {
      const first = b[0] as string;
      expect(first.length).toBeGreaterThan(0);
      expect(/^[\u0300-\u036f\udc00-\udfff]/.test(first)).toBe(false);
    }
  });

  it.each([
    ["a long line is split", "x".repeat(10_000), BLOCK_CHARS],
    ["lines end a block past the bound", "0123456789\n".repeat(1_000), BLOCK_CHARS + 11],
    ["empty lines", "\n".repeat(10_000), BLOCK_LINES],
    ["a change of direction at every letter", hebrewLatin, BLOCK_TURNS + 1],
    ["a direction control at every other character", "\u202ba".repeat(5_000), 2 * (BLOCK_TURNS + 1)],
  ])("%s: blocks of bounded size", (_n, text, most) => {
    const { blocks } = layoutBlocks(text);
    expect(blocks.length).toBeGreaterThan(1);
    for (const b of blocks) expect((b[0] as string).length).toBeLessThanOrEqual(most);
  });

  // With no turns allowed in a block, each change of direction starts a block.
  it.each([
    ["Hebrew letters among Latin ones", "a\u05d0\u05d1b", 2],
    ["a maqaf, a Hebrew mark that is no letter, between Latin letters", "a\u05beb", 2],
    ["a geresh between Latin letters", "a\u05f3b", 2],
    ["Arabic-Indic digits between Latin letters", "a\u0661\u0662b", 2],
    ["a Syriac letter between Latin letters", "a\u0710b", 2],
    ["Arabic-Indic digits after an Arabic letter", "\u0628\u0661\u0662", 0],
    ["extended Arabic-Indic digits, which are European numbers, among Latin letters", "a\u06f1b", 0],
    ["European digits and punctuation among Latin letters", "a1.b", 0],
    ["Greek and accented letters among Latin ones", "a\u03b1\u00e9b", 0],
    ["a Hebrew letter after a space", "ab \u05d0", 1],
  ])("direction changes: %s", (_n, text, turns) => {
    const { blocks } = layoutBlocks(text, { blockChars: 1_000, blockLines: 1_000, blockTurns: 0, maxMarks: MAX_MARKS });
    expect(blocks.length - 1).toBe(turns);
    expect(textOf(blocks)).toBe(text);
  });

  it.each([
    ["one letter and 87,000 accents", accents, [[`a${"\u0301".repeat(MAX_MARKS)}`, { marksLeftOut: 87_000 - MAX_MARKS }]]],
    ["marks at the bound are kept", `a${"\u0301".repeat(MAX_MARKS)}b`, [[`a${"\u0301".repeat(MAX_MARKS)}b`]]],
    ["a run past the bound in the middle of a line", `x${"\u0308".repeat(MAX_MARKS + 5)}yz\n`, [[`x${"\u0308".repeat(MAX_MARKS)}`, { marksLeftOut: 5 }, "yz\n"]]],
    ["a sequence of joined pictographs is one run", `👩${"\u200d👩".repeat(40)}`, [[`👩${"\u200d👩".repeat(15)}`, { marksLeftOut: 50 }]]],
    ["mixed kinds of marks make one run", `o${"\u0301\u20dd\ufe0f".repeat(20)}.`, [[`o${"\u0301\u20dd\ufe0f".repeat(10)}`, { marksLeftOut: 30 }, "."]]],
  ])("%s", (_n, text, blocks) => {
    const out = layoutBlocks(text);
    expect(out.blocks).toEqual(blocks);
    expect(out.marksLeftOut).toBe(blocks.flat().reduce((n: number, p) => n + (typeof p === "string" ? 0 : p.marksLeftOut), 0));
  });
});
