import type { ReactNode } from "react";
import { FileIcon } from "../components/FileIcon";
import { fileKind, kindLabel } from "../lib/fileKinds";
import { formatBytes, formatWhen, MISSING, shownName, shownNameAt } from "../lib/format";
import { cn } from "../lib/utils";
import { storageClassText } from "./entries";
import type { BrowserEntry } from "./selection";

export type EntryPointer = (e: React.PointerEvent, entry: BrowserEntry) => void;

// What a row or tile of an entry answers to: the pointer (selection, context menu), a double
// click (open), and, where folders take drops, the folder a drop lands in.
export function entryProps(entry: BrowserEntry, selected: boolean, onPointer: EntryPointer, onOpen: (entry: BrowserEntry) => void, folderDrops = false) {
  return {
    role: "row",
    "aria-selected": selected,
    "data-key": entry.key,
    "data-drop-prefix": folderDrops && entry.isFolder ? entry.key : undefined,
    onPointerDown: (e: React.PointerEvent) => onPointer(e, entry),
    onDoubleClick: () => onOpen(entry),
  };
}

// One entry of a virtual list, placed at `top`: an optional leading cell (a checkbox), the name
// with an optional second line under it, the kind when asked, size, last change (unless told not)
// and the storage class when asked. `className` adds the row's marks (focus, drop target, cut).
export function EntryRow({
  entry,
  index,
  top,
  height,
  columns,
  selected,
  onPointer,
  onOpen,
  folderDrops,
  className,
  leading,
  detail,
  namePadding = "px-2",
  kind = false,
  modified = true,
  storageClass = false,
  prefix,
}: {
  entry: BrowserEntry;
  index: number;
  top: number;
  height: number;
  columns: string;
  selected: boolean;
  onPointer: EntryPointer;
  onOpen: (entry: BrowserEntry) => void;
  folderDrops?: boolean;
  className?: string | false;
  leading?: ReactNode;
  detail?: string;
  namePadding?: "px-2" | "px-3";
  kind?: boolean;
  modified?: boolean;
  storageClass?: boolean;
  // The prefix the row is listed at: its name is the key after it. Without one, the last level.
  prefix?: string;
}) {
  const name = prefix === undefined ? shownName(entry.key) : shownNameAt(entry.key, prefix);
  return (
    <div
      {...entryProps(entry, selected, onPointer, onOpen, folderDrops)}
      className={cn(
        "absolute inset-x-0 grid items-center text-[13px]",
        index % 2 === 1 && "bg-muted/35",
        selected && "bg-selection text-selection-foreground [&_svg]:fill-transparent [&_svg]:text-selection-foreground",
        className,
      )}
      style={{ top, height, gridTemplateColumns: columns }}
    >
      {leading}
      <span role="gridcell" className={cn("flex min-w-0 items-center gap-2", namePadding)}>
        <FileIcon name={entry.key} />
        {detail === undefined ? (
          <span className="truncate">{name}</span>
        ) : (
          <span className="flex min-w-0 flex-col">
            <span className="truncate">{name}</span>
            <span className={cn("truncate text-[11px]", selected ? "text-selection-foreground/80" : "text-muted-foreground")}>{detail}</span>
          </span>
        )}
      </span>
      {kind && <span role="gridcell" className="truncate px-1.5 text-[12px]">{fileKind(entry.key) === "folder" ? "Folder" : kindLabel(entry.key)}</span>}
      <span role="gridcell" className="truncate px-2 text-right tabular-nums">{entry.isFolder ? MISSING : formatBytes(entry.size)}</span>
      {modified && <span role="gridcell" className="truncate px-2">{formatWhen(entry.lastModified)}</span>}
      {storageClass && <span role="gridcell" className="truncate px-2">{storageClassText(entry)}</span>}
    </div>
  );
}
