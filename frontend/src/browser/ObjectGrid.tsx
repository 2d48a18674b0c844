import { useEffect, useRef, type ReactNode } from "react";
import { FileIcon } from "../components/FileIcon";
import { formatBytes, formatCount, shownNameAt } from "../lib/format";
import { cn } from "../lib/utils";
import { boxNearEnd } from "./entries";
import { entryProps, type EntryPointer } from "./EntryRow";
import type { BrowserEntry } from "../state/selection";

export const GRID_LIMIT = 3000;

// `more`: the folder has entries beyond the loaded ones, so the total counts what is loaded.
export function gridNote(total: number, more = false): string | null {
  if (total <= GRID_LIMIT) return null;
  return `Showing the first ${formatCount(GRID_LIMIT)} items. Switch to list view to see all ${formatCount(total)}${more ? " loaded" : ""}.`;
}

// A tile name split before its extension, so a line break falls in the stem, never inside ".xlsx".
export function splitExtension(name: string): [string, string] {
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1 || name.length - dot > 12) return [name, ""];
  return [name.slice(0, dot), name.slice(dot)];
}

export function ObjectGrid({
  entries,
  selected,
  onPointer,
  onOpen,
  dropPrefix,
  cut,
  focused,
  onNearEnd,
  trailer,
  more = false,
  prefix,
}: {
  entries: BrowserEntry[];
  selected: Set<string>;
  onPointer: EntryPointer;
  onOpen: (entry: BrowserEntry) => void;
  dropPrefix: string | null;
  cut: Set<string> | null;
  focused?: string | null;
  // Told whether the end of the tiles is in reach, as the box scrolls, resizes or grows.
  onNearEnd?: (near: boolean) => void;
  // Shown under the tiles and the note.
  trailer?: ReactNode;
  // The folder has entries beyond the loaded ones.
  more?: boolean;
  // The prefix the tiles are listed at: a tile is named by the key after it.
  prefix: string;
}) {
  const shown = entries.length > GRID_LIMIT ? entries.slice(0, GRID_LIMIT) : entries;
  const note = gridNote(entries.length, more);
  const scrollRef = useRef<HTMLDivElement>(null);
  // Keeps the focused tile in view as the keyboard moves the focus.
  useEffect(() => {
    if (!focused) return;
    const tiles = scrollRef.current?.querySelectorAll<HTMLElement>("[data-key]") ?? [];
    for (const t of tiles) if (t.dataset.key === focused) return t.scrollIntoView?.({ block: "nearest" });
  }, [focused]);
  const nearEnd = useRef(onNearEnd);
  nearEnd.current = onNearEnd;
  const measure = () => {
    const box = scrollRef.current;
    if (box) nearEnd.current?.(boxNearEnd(box));
  };
  useEffect(measure, [shown.length]);
  useEffect(() => {
    const box = scrollRef.current;
    if (!box || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(measure);
    watch.observe(box);
    return () => watch.disconnect();
  }, []);
  return (
    <div ref={scrollRef} onScroll={measure} className="min-h-0 flex-1 overflow-y-auto p-2">
      <div className="grid grid-cols-[repeat(auto-fill,minmax(112px,1fr))] gap-1">
        {shown.map((entry) => {
          const isSel = selected.has(entry.key);
          return (
            <div
              key={entry.key}
              {...entryProps(entry, isSel, onPointer, onOpen, true)}
              className={cn(
                "flex flex-col items-center gap-1 rounded-lg p-2 text-center text-[12px]",
                isSel && "bg-selection-muted",
                !isSel && focused === entry.key && "ring-1 ring-ring",
                entry.isFolder && dropPrefix === entry.key && "ring-2 ring-primary",
                cut?.has(entry.key) && "opacity-55",
              )}
            >
              <FileIcon name={entry.key} className="size-10" />
              <TileName name={shownNameAt(entry.key, prefix)} />
              {!entry.isFolder && <span className="text-[11px] text-muted-foreground">{formatBytes(entry.size)}</span>}
            </div>
          );
        })}
      </div>
      {note && <p className="p-3 text-center text-[12px] text-muted-foreground">{note}</p>}
      {trailer}
    </div>
  );
}

function TileName({ name }: { name: string }) {
  const [stem, ext] = splitExtension(name);
  return (
    <span role="gridcell" className="line-clamp-2 w-full [overflow-wrap:anywhere]">
      {stem}
      {ext && <span className="whitespace-nowrap">{ext}</span>}
    </span>
  );
}
