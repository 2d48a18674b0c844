import { memo, useEffect, useMemo, useRef, useState } from "react";
import { formatCount } from "../lib/format";
import { textPreviewLabel } from "../lib/fileKinds";
import type { TextLayout, TextPiece } from "./textLayout";

// Blocks are handed to layout a few at a time, each step in a task of its own so that the page
// answers between steps. A step's layout is measured: past STEP_MS the next step takes fewer
// blocks, well below it more.
const STEP_MS = 24;
const FIRST_STEP = 4;
const MOST_STEP = 256;
// Blocks are rendered in pages of this many, so that a step re-renders one page, not every block.
const PAGE = 64;

const Block = memo(function Block({ pieces }: { pieces: TextPiece[] }) {
  return (
    <span className="block">
      {pieces.map((piece, j) =>
        typeof piece === "string" ? (
          piece
        ) : (
          <span key={j} className="text-muted-foreground" title={`${formatCount(piece.marksLeftOut)} combining marks left out`}>
            …
          </span>
        ),
      )}
    </span>
  );
});

const Page = memo(function Page({ blocks, count }: { blocks: TextPiece[][]; count: number }) {
  return blocks.slice(0, count).map((pieces, i) => <Block key={i} pieces={pieces} />);
});

// How many of the blocks are handed to layout so far; `box` is measured after each step.
function useShownBlocks(blocks: TextPiece[][], box: React.RefObject<HTMLElement | null>): number {
  const [shown, setShown] = useState({ blocks, count: Math.min(FIRST_STEP, blocks.length) });
  const step = useRef(FIRST_STEP);
  if (shown.blocks !== blocks) setShown({ blocks, count: Math.min(FIRST_STEP, blocks.length) });
  const count = shown.blocks === blocks ? shown.count : Math.min(FIRST_STEP, blocks.length);
  useEffect(() => {
    if (count >= blocks.length) return;
    const t0 = performance.now();
    void box.current?.scrollHeight; // the layout of this step, measured here rather than later
    const took = performance.now() - t0;
    step.current = took > STEP_MS ? Math.max(1, step.current >> 1) : took < STEP_MS / 4 ? Math.min(MOST_STEP, step.current * 2) : step.current;
    const timer = setTimeout(() => setShown((s) => (s.blocks === blocks ? { blocks, count: Math.min(blocks.length, s.count + step.current) } : s)), 0);
    return () => clearTimeout(timer);
  }, [blocks, count, box]);
  return count;
}

// A prepared text: a header line with the file's kind and what was left out, then the text in
// blocks of bounded layout cost (each its own block box, so a block boundary reads as a wrap).
export function TextPreviewView({ label, text }: { label: string; text: TextLayout & { truncatedNote: string | null } }) {
  const box = useRef<HTMLPreElement>(null);
  const shown = useShownBlocks(text.blocks, box);
  const pages = useMemo(() => Array.from({ length: Math.ceil(text.blocks.length / PAGE) }, (_, i) => text.blocks.slice(i * PAGE, (i + 1) * PAGE)), [text.blocks]);
  return (
    <div className="overflow-hidden rounded-md border">
      <div className="flex justify-between gap-2 border-b bg-muted/40 px-2 py-1 text-[11px] text-muted-foreground">
        <span>{textPreviewLabel(label)}</span>
        {text.truncatedNote && <span>{text.truncatedNote}</span>}
        {text.marksLeftOut > 0 && <span>{formatCount(text.marksLeftOut)} combining marks left out</span>}
      </div>
      <pre ref={box} aria-label={`Preview of ${label}`} aria-busy={shown < text.blocks.length} className="selectable max-h-[320px] overflow-auto whitespace-pre-wrap break-words p-2 font-mono text-[11px] select-text">
        {pages.slice(0, Math.ceil(shown / PAGE)).map((blocks, i) => (
          <Page key={i} blocks={blocks} count={Math.min(PAGE, shown - i * PAGE)} />
        ))}
      </pre>
    </div>
  );
}
