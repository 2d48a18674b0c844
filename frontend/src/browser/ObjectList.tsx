import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useMemo, useRef, useState, type ReactNode } from "react";
import { Button } from "../components/ui/button";
import { countLabel } from "../lib/format";
import { cn } from "../lib/utils";
import { useNavigationStore } from "../state/navigation";
import { useSettings } from "../state/queries";
import { useUiStore } from "../state/ui";
import { AUTO_PAGES, rowsNearEnd, type SortColumn, type SortState } from "./entries";
import { ErrorFace } from "./ErrorFace";
import { listColumns, useWidth } from "./columns";
import { GRID_LIMIT, ObjectGrid } from "./ObjectGrid";
import { folderMenuEntries, itemMenuEntries } from "./menus";
import { ContextMenuEntries, type MenuEntry } from "../components/MenuEntries";
import { ContextMenu, ContextMenuTrigger } from "../components/ui/menu";
import { pressEntry, useSelectionStore, type BrowserEntry } from "../state/selection";
import { useBrowserActions } from "./useBrowserActions";
import { EmptyFolder, ListFooter, ListHeader, ListRows, LoadingList, ROW, SORT_LABELS } from "./listParts";
import { useAutoPaging, useEntries, useListFocus, useListKeys, useNewPlace } from "./useObjectList";

const OVERSCAN = 12;

export function ObjectList() {
  const location = useNavigationStore((s) => s.location);
  const { profileId, bucket, prefix } = location;
  const [sort, setSort] = useState<SortState>({ key: "name", dir: 1 });
  const { q, entries, all, filter } = useEntries(sort);
  const settings = useSettings().data;
  const showCheckboxes = settings?.ui?.showCheckboxes === true;
  const showClass = settings?.ui?.showStorageClass !== false;
  const selected = useSelectionStore((s) => s.selected);
  const focused = useSelectionStore((s) => s.focused);
  const clipboard = useUiStore((s) => s.clipboard);
  const viewMode = useUiStore((s) => s.viewMode);
  const dropTarget = useUiStore((s) => s.dropTarget);
  const actions = useBrowserActions();
  const scrollRef = useRef<HTMLDivElement>(null);
  const gridRef = useRef<HTMLDivElement>(null);
  const order = useMemo(() => entries.map((e) => e.key), [entries]);
  const focusedShown = useMemo(() => focused !== null && entries.some((e) => e.key === focused), [entries, focused]);
  const [menu, setMenu] = useState<MenuEntry[]>([]);

  const virtual = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW,
    overscan: OVERSCAN,
    initialRect: { width: 0, height: 20 * ROW },
  });
  const items = virtual.getVirtualItems();
  const lastDrawn = items.length ? items[items.length - 1].index : -1;
  // The grid scrolls a box of its own and pages while it still draws every entry.
  const [gridNearEnd, setGridNearEnd] = useState(false);
  const nearEnd = viewMode === "grid" ? gridNearEnd && entries.length <= GRID_LIMIT : rowsNearEnd(lastDrawn, entries.length);
  // A failed request is not made again on its own: the error view's "Try again" does that.
  const failed = q.isError && !q.isFetching;
  const loadingFolder = q.isPlaceholderData;
  // The error of a page after the first comes into view where that page would have.
  const showPageError = useCallback((el: HTMLDivElement | null) => el?.scrollIntoView?.({ block: "nearest" }), []);

  useAutoPaging(q, nearEnd, failed, loadingFolder);
  useNewPlace(location, scrollRef);
  useListFocus(location, !q.isPending && !loadingFolder, gridRef);
  const onKeyDown = useListKeys({ entries, order, focused, bucket, viewMode, actions, virtual, gridRef, scrollRef, setMenu });

  const onSort = (c: SortColumn) => setSort((s) => (s.key === c ? { key: c, dir: s.dir === 1 ? -1 : 1 } : { key: c, dir: 1 }));
  const columns = listColumns(useWidth(gridRef), showCheckboxes, showClass);
  const openEntry = actions.openEntry;

  const onRowPointer = (e: React.PointerEvent, entry: BrowserEntry) => {
    if (e.button === 0 || e.button === 2) e.stopPropagation();
    const chosen = pressEntry(e, entry, order, entries, true);
    if (chosen) setMenu(itemMenuEntries(actions, chosen, bucket!, !!useUiStore.getState().clipboard));
  };

  if (q.isPending || (loadingFolder && !all.length)) return <LoadingList />;
  if (q.isError && !q.pages.length)
    return (
      <ErrorFace error={q.error}>
        <Button variant="outline" onClick={() => void q.refetch()}>
          Try again
        </Button>
      </ErrorFace>
    );

  const folders = entries.filter((e) => e.isFolder).length;
  const hasMarker = q.pages[0]?.hasFolderMarker !== false;
  const cutKeys = clipboard?.mode === "cut" && clipboard.bucket === bucket && clipboard.profileId === profileId ? new Set(clipboard.items.map((i) => i.key)) : null;
  const allSelected = entries.length > 0 && entries.every((e) => selected.has(e.key));
  const dropPrefix = dropTarget?.active ? dropTarget.prefix : null;

  let footer = `${countLabel(folders, "folder")}, ${countLabel(entries.length - folders, "object")}`;
  if (q.hasNextPage) footer += " loaded · more available";
  if (filter.trim()) footer += " matching filter";
  if (selected.size) footer += ` · ${selected.size} selected`;
  // The loaded pages stay on screen; a failed next page (or refresh) shows its error after them.
  const pageError: ReactNode = failed && (
    <div ref={showPageError} className="shrink-0">
      <ErrorFace error={q.error}>
        <Button variant="outline" onClick={() => void (q.isFetchNextPageError ? q.fetchNextPage() : q.refetch())}>
          Try again
        </Button>
      </ErrorFace>
    </div>
  );

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <ContextMenu>
        <ContextMenuTrigger asChild>
          <div
            ref={gridRef}
            role="grid"
            aria-label={`Contents of ${bucket}/${prefix}`}
            aria-multiselectable
            tabIndex={0}
            data-drop-prefix={prefix}
            onKeyDown={onKeyDown}
            onPointerDown={(e) => {
              if (e.button === 0) useSelectionStore.getState().clear();
              else if (e.button === 2) setMenu(folderMenuEntries(actions, !!useUiStore.getState().clipboard));
            }}
            className={cn(
              "flex min-h-0 flex-1 flex-col outline-none",
              // The body holding the keyboard without a focused row to mark shows the focus ring.
              !focusedShown && "focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:ring-inset",
              dropTarget?.active && dropTarget.prefix === prefix && "ring-2 ring-primary ring-inset")}
          >
            {viewMode === "grid" && entries.length > 0 && (
              // The tiles have no column headers: the sort they follow (chosen in the list view) is said here.
              <div className="flex h-7 shrink-0 items-center border-b px-3 text-[11px] text-muted-foreground">
                Sorted by {SORT_LABELS[sort.key].toLowerCase()}, {sort.dir === 1 ? "ascending" : "descending"}
              </div>
            )}
            {viewMode === "list" && (
              <ListHeader
                columns={columns}
                sort={sort}
                onSort={onSort}
                checkbox={
                  showCheckboxes
                    ? {
                        checked: allSelected,
                        onChange: () => (allSelected ? useSelectionStore.getState().clear() : useSelectionStore.getState().selectAll(order)),
                      }
                    : null
                }
              />
            )}
            {entries.length === 0 ? (
              <EmptyFolder filter={filter} prefix={prefix} hasMarker={hasMarker} onUpload={() => void actions.uploadFiles()} onNewFolder={actions.newFolder} />
            ) : viewMode === "grid" ? (
              <ObjectGrid
                // A box of its own for each folder: it starts at the top and pages from there.
                key={`${profileId}\u0000${bucket}\u0000${prefix}`}
                entries={entries}
                selected={selected}
                onPointer={onRowPointer}
                onOpen={openEntry}
                dropPrefix={dropPrefix}
                cut={cutKeys}
                focused={focused}
                onNearEnd={setGridNearEnd}
                trailer={pageError}
                more={q.hasNextPage}
                prefix={prefix}
              />
            ) : (
              <ListRows
                scrollRef={scrollRef}
                items={items}
                totalSize={virtual.getTotalSize()}
                entries={entries}
                order={order}
                selected={selected}
                focused={focused}
                columns={columns}
                showCheckboxes={showCheckboxes}
                dropPrefix={dropPrefix}
                cut={cutKeys}
                prefix={prefix}
                onPointer={onRowPointer}
                onOpen={openEntry}
                trailer={pageError}
              />
            )}
          </div>
        </ContextMenuTrigger>
        <ContextMenuEntries entries={menu} />
      </ContextMenu>
      <ListFooter
        loading={loadingFolder}
        text={footer}
        fetchingMore={q.isFetchingNextPage}
        offerMore={q.hasNextPage && !q.isFetching && !failed && q.pages.length >= AUTO_PAGES}
        onMore={() => void q.fetchNextPage()}
        sortedLoadedOnly={q.hasNextPage && sort.key !== "name"}
      />
    </div>
  );
}
