// The pieces of the object listing that draw: its loading face, column headers, empty faces, rows
// and footer.
import type { VirtualItem } from "@tanstack/react-virtual";
import { ArrowDown, ArrowUp, FolderOpen, LoaderCircle, SearchX } from "lucide-react";
import type { ReactNode, RefObject } from "react";
import { EmptyState } from "../components/EmptyState";
import { Button } from "../components/ui/button";
import { Skeleton } from "../components/ui/skeleton";
import { nameAt } from "../lib/format";
import { cn } from "../lib/utils";
import { useUiStore } from "../state/ui";
import { useSelectionStore, type BrowserEntry } from "../state/selection";
import type { ListColumns } from "./columns";
import type { SortColumn, SortState } from "./entries";
import { EntryRow } from "./EntryRow";

export const ROW = 26;
export const FOOTER = "flex h-7 shrink-0 items-center gap-3 border-t bg-chrome px-3 text-[11px] text-muted-foreground";

export const SORT_LABELS: Record<SortColumn, string> = { name: "Name", type: "Kind", size: "Size", modified: "Last modified", class: "Storage class" };

export function LoadingList() {
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex min-h-0 flex-1 flex-col gap-1.5 overflow-hidden p-3" aria-busy>
        {Array.from({ length: 12 }, (_, i) => (
          <Skeleton key={i} className="h-5 shrink-0" />
        ))}
      </div>
      <footer className={FOOTER}>
        <span>Loading…</span>
      </footer>
    </div>
  );
}

function SortHeader({ label, column, sort, onSort, className }: { label: string; column: SortColumn; sort: SortState; onSort: (c: SortColumn) => void; className?: string }) {
  const active = sort.key === column;
  const Arrow = sort.dir === 1 ? ArrowUp : ArrowDown;
  return (
    <button
      type="button"
      role="columnheader"
      aria-sort={active ? (sort.dir === 1 ? "ascending" : "descending") : "none"}
      onClick={() => onSort(column)}
      className={cn("flex min-w-0 items-center gap-1 truncate px-2 text-left outline-none hover:text-foreground focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-ring/50", className)}
    >
      {label}
      {active && <Arrow aria-hidden className="size-3" />}
    </button>
  );
}

// The list view's column headers: a press sorts by the column (again: the other way).
export function ListHeader({
  columns,
  sort,
  onSort,
  checkbox,
}: {
  columns: ListColumns;
  sort: SortState;
  onSort: (c: SortColumn) => void;
  // The select-all box, when checkboxes are shown.
  checkbox: { checked: boolean; onChange: () => void } | null;
}) {
  return (
    <div role="row" className="grid items-center h-7 shrink-0 border-b text-[11px] font-medium text-muted-foreground" style={{ gridTemplateColumns: columns.template }}>
      {checkbox && <input type="checkbox" tabIndex={-1} aria-label="Select all" checked={checkbox.checked} onChange={checkbox.onChange} className="mx-auto" />}
      <SortHeader label={SORT_LABELS.name} column="name" sort={sort} onSort={onSort} className="pl-8" />
      {columns.kind && <SortHeader label={SORT_LABELS.type} column="type" sort={sort} onSort={onSort} />}
      <SortHeader label={SORT_LABELS.size} column="size" sort={sort} onSort={onSort} className="justify-end" />
      {columns.modified && <SortHeader label={SORT_LABELS.modified} column="modified" sort={sort} onSort={onSort} />}
      {columns.storageClass && <SortHeader label={SORT_LABELS.class} column="class" sort={sort} onSort={onSort} />}
    </div>
  );
}

// A folder with nothing to show: nothing matches the filter, or nothing is in it.
export function EmptyFolder({ filter, prefix, hasMarker, onUpload, onNewFolder }: { filter: string; prefix: string; hasMarker: boolean; onUpload: () => void; onNewFolder: () => void }) {
  if (filter.trim())
    return (
      <EmptyState icon={SearchX} title="No matching items" description={`Nothing in this folder matches \u201c${filter.trim()}\u201d.`}>
        <Button variant="outline" onClick={() => useUiStore.getState().setSearchMode(true, "bucket")}>
          Search the whole bucket
        </Button>
      </EmptyState>
    );
  return (
    <EmptyState
      icon={FolderOpen}
      title={prefix ? "This folder is empty" : "This bucket is empty"}
      description={`Drop files here or use Upload to add objects.${prefix && !hasMarker ? " (This folder only exists as a prefix of objects.)" : ""}`}
    >
      <Button onClick={onUpload}>Upload files</Button>
      <Button variant="outline" onClick={onNewFolder}>
        New folder
      </Button>
    </EmptyState>
  );
}

// The rows in view of the list, over a box as tall as all of them, and after them `trailer`.
export function ListRows({
  scrollRef,
  items,
  totalSize,
  entries,
  order,
  selected,
  focused,
  columns,
  showCheckboxes,
  dropPrefix,
  cut,
  prefix,
  onPointer,
  onOpen,
  trailer,
}: {
  scrollRef: RefObject<HTMLDivElement | null>;
  items: VirtualItem[];
  totalSize: number;
  entries: BrowserEntry[];
  order: string[];
  selected: Set<string>;
  focused: string | null;
  columns: ListColumns;
  showCheckboxes: boolean;
  dropPrefix: string | null;
  cut: Set<string> | null;
  prefix: string;
  onPointer: (e: React.PointerEvent, entry: BrowserEntry) => void;
  onOpen: (entry: BrowserEntry) => void;
  trailer: ReactNode;
}) {
  return (
    <div ref={scrollRef} className="min-h-0 flex-1 overflow-y-auto">
      <div style={{ height: totalSize, position: "relative" }}>
        {items.map((v) => {
          const entry = entries[v.index];
          const isSel = selected.has(entry.key);
          return (
            <EntryRow
              key={entry.key}
              entry={entry}
              index={v.index}
              top={v.start}
              height={ROW}
              columns={columns.template}
              selected={isSel}
              onPointer={onPointer}
              onOpen={onOpen}
              folderDrops
              className={cn(
                !isSel && focused === entry.key && "ring-1 ring-ring ring-inset",
                entry.isFolder && dropPrefix === entry.key && "ring-2 ring-primary ring-inset",
                cut?.has(entry.key) && "opacity-55",
              )}
              leading={
                showCheckboxes && (
                  <input
                    type="checkbox"
                    tabIndex={-1}
                    aria-label={`Select ${nameAt(entry.key, prefix)}`}
                    checked={isSel}
                    onPointerDown={(e) => e.stopPropagation()}
                    onChange={() => useSelectionStore.getState().select(entry.key, "toggle", order)}
                    className="mx-auto"
                  />
                )
              }
              kind={columns.kind}
              modified={columns.modified}
              storageClass={columns.storageClass}
              prefix={prefix}
            />
          );
        })}
      </div>
      {trailer}
    </div>
  );
}

// What the listing holds and whether more can be loaded: paging on its own stops after
// AUTO_PAGES, then a button loads one more page per press.
export function ListFooter({ loading, text, fetchingMore, offerMore, onMore, sortedLoadedOnly }: { loading: boolean; text: string; fetchingMore: boolean; offerMore: boolean; onMore: () => void; sortedLoadedOnly: boolean }) {
  return (
    <footer className={FOOTER}>
      {loading ? (
        <span>Loading…</span>
      ) : (
        <>
          <span>{text}</span>
          {fetchingMore && <LoaderCircle aria-label="Loading more" className="size-3.5 animate-spin" />}
          {offerMore && (
            <Button variant="link" size="xs" onClick={onMore}>
              Load next 1,000
            </Button>
          )}
          {sortedLoadedOnly && <span className="ml-auto">Sorting applies to loaded items only</span>}
        </>
      )}
    </footer>
  );
}
