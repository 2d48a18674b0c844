import { formatCount } from "../lib/format";
import { textPreviewLabel } from "../lib/fileKinds";
import type { TextLayout } from "./textLayout";

// A prepared text: a header line with the file's kind and what was left out, then the text in
// blocks of bounded layout cost (each its own block box, so a block boundary reads as a wrap).
export function TextPreviewView({ label, text }: { label: string; text: TextLayout & { truncatedNote: string | null } }) {
  return (
    <div className="overflow-hidden rounded-md border">
      <div className="flex justify-between gap-2 border-b bg-muted/40 px-2 py-1 text-[11px] text-muted-foreground">
        <span>{textPreviewLabel(label)}</span>
        {text.truncatedNote && <span>{text.truncatedNote}</span>}
        {text.marksLeftOut > 0 && <span>{formatCount(text.marksLeftOut)} combining marks left out</span>}
      </div>
      <pre aria-label={`Preview of ${label}`} className="selectable max-h-[320px] overflow-auto whitespace-pre-wrap break-words p-2 font-mono text-[11px] select-text">
        {text.blocks.map((block, i) => (
          <span key={i} className="block">
            {block.map((piece, j) =>
              typeof piece === "string" ? (
                piece
              ) : (
                <span key={j} className="text-muted-foreground" title={`${formatCount(piece.marksLeftOut)} combining marks left out`}>
                  …
                </span>
              ),
            )}
          </span>
        ))}
      </pre>
    </div>
  );
}
