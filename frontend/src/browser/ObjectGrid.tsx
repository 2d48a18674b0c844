import { FileIcon } from "../components/FileIcon";
import { displayName, formatBytes } from "../lib/format";
import { cn } from "../lib/utils";
import type { BrowserEntry } from "./selection";

export const GRID_LIMIT = 3000;
const grouping = new Intl.NumberFormat();

export function gridNote(total: number): string | null {
  if (total <= GRID_LIMIT) return null;
  return `Showing the first ${grouping.format(GRID_LIMIT)} items. Switch to list view to see all ${grouping.format(total)}.`;
}

export function ObjectGrid({
  entries,
  selected,
  onPointer,
  onOpen,
  dropPrefix,
  cut,
}: {
  entries: BrowserEntry[];
  selected: Set<string>;
  onPointer: (e: React.PointerEvent, entry: BrowserEntry) => void;
  onOpen: (entry: BrowserEntry) => void;
  dropPrefix: string | null;
  cut: Set<string> | null;
}) {
  const shown = entries.length > GRID_LIMIT ? entries.slice(0, GRID_LIMIT) : entries;
  const note = gridNote(entries.length);
  return (
    <div className="min-h-0 flex-1 overflow-y-auto p-2">
      <div className="grid grid-cols-[repeat(auto-fill,minmax(112px,1fr))] gap-1">
        {shown.map((entry) => {
          const isSel = selected.has(entry.key);
          return (
            <div
              key={entry.key}
              role="row"
              aria-selected={isSel}
              title={entry.key}
              data-drop-prefix={entry.isFolder ? entry.key : undefined}
              onPointerDown={(e) => onPointer(e, entry)}
              onDoubleClick={() => onOpen(entry)}
              className={cn(
                "flex flex-col items-center gap-1 rounded-lg p-2 text-center text-[12px]",
                isSel && "bg-selection-muted",
                entry.isFolder && dropPrefix === entry.key && "ring-2 ring-primary",
                cut?.has(entry.key) && "opacity-55",
              )}
            >
              <FileIcon name={entry.key} className="size-10" />
              <span role="gridcell" className="line-clamp-2 w-full break-all">
                {displayName(entry.key)}
              </span>
              {!entry.isFolder && <span className="text-[11px] text-muted-foreground">{formatBytes(entry.size)}</span>}
            </div>
          );
        })}
      </div>
      {note && <p className="p-3 text-center text-[12px] text-muted-foreground">{note}</p>}
    </div>
  );
}
