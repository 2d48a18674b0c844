import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDown, ArrowUp, FolderOpen, LoaderCircle, SearchX } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { EmptyState } from "../components/EmptyState";
import { Button } from "../components/ui/button";
import { Skeleton } from "../components/ui/skeleton";
import { countLabel, nameAt } from "../lib/format";
import { isEditable, isMac, isMod } from "../lib/shortcuts";
import { cn } from "../lib/utils";
import { sameLocation, useNavigationStore } from "../state/navigation";
import { useObjectPages, useSettings } from "../state/queries";
import { useUiStore } from "../state/ui";
import { AUTO_PAGES, entriesOfPages, filterEntries, filterNames, moveTarget, rowsNearEnd, sortEntries, wantsNextPage, type SortColumn, type SortState } from "./entries";
import { EntryRow } from "./EntryRow";
import { ErrorFace } from "./ErrorFace";
import { listColumns, useWidth } from "./columns";
import { useSettledFilter } from "./settledFilter";
import { GRID_LIMIT, ObjectGrid } from "./ObjectGrid";
import { folderMenuEntries, itemMenuEntries } from "./menus";
import { ContextMenuEntries, type MenuEntry } from "../components/MenuEntries";
import { ContextMenu, ContextMenuTrigger } from "../components/ui/menu";
import { pressEntry, selectedEntries, useSelectionStore, useVisibleEntriesStore, type BrowserEntry } from "./selection";
import { useBrowserActions } from "./useBrowserActions";

const ROW = 26;
const OVERSCAN = 12;
const FOOTER = "flex h-7 shrink-0 items-center gap-3 border-t bg-chrome px-3 text-[11px] text-muted-foreground";


function useEntries(sort: SortState) {
  const { profileId, bucket, prefix } = useNavigationStore((s) => s.location);
  const q = useObjectPages(profileId, bucket, prefix);
  const filter = useSettledFilter();
  const all = useMemo(() => entriesOfPages(q.pages), [q.pages]);
  // Sorted and named once per listing and sort; a new filter only picks from them.
  const sorted = useMemo(() => sortEntries(all, sort, prefix), [all, sort, prefix]);
  const names = useMemo(() => filterNames(sorted, prefix), [sorted, prefix]);
  const entries = useMemo(() => filterEntries(sorted, names, filter), [sorted, names, filter]);
  useEffect(() => {
    useVisibleEntriesStore.getState().setVisible(entries);
    // Nothing to keep without a selection: no set of every key for each page that arrives.
    if (useSelectionStore.getState().selected.size) useSelectionStore.getState().retain(new Set(entries.map((e) => e.key)));
  }, [entries]);
  return { q, entries, all, filter };
}

const SORT_LABELS: Record<SortColumn, string> = { name: "Name", type: "Kind", size: "Size", modified: "Last modified", class: "Storage class" };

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

  useEffect(() => {
    const paging = { hasNext: q.hasNextPage, fetching: q.isFetching, failed, placeholder: loadingFolder, pages: q.pages.length };
    if (wantsNextPage(nearEnd, paging)) void q.fetchNextPage();
  }, [nearEnd, q.hasNextPage, q.isFetching, failed, loadingFolder, q.pages.length, q.fetchNextPage]);

  useEffect(() => {
    useSelectionStore.getState().clear();
    scrollRef.current?.scrollTo({ top: 0 });
  }, [profileId, bucket, prefix]);

  // A place chosen in the sidebar: the listing takes the keyboard once it shows (or has failed),
  // unless a field, dialog or menu has taken it meanwhile.
  const listFocus = useUiStore((s) => s.listFocus);
  const settled = !q.isPending && !loadingFolder;
  useEffect(() => {
    if (!listFocus) return;
    if (!sameLocation(listFocus, location)) return useUiStore.getState().setListFocus(null);
    if (!settled) return;
    useUiStore.getState().setListFocus(null);
    const active = document.activeElement;
    if (isEditable(active) || active?.closest('[role="dialog"], [role="alertdialog"], [role="menu"]')) return;
    gridRef.current?.focus({ preventScroll: true });
  }, [listFocus, location, settled]);

  const onSort = (c: SortColumn) => setSort((s) => (s.key === c ? { key: c, dir: s.dir === 1 ? -1 : 1 } : { key: c, dir: 1 }));

  const cols = "grid items-center";
  const columns = listColumns(useWidth(gridRef), showCheckboxes, showClass);
  const gridCols = columns.template;

  const moveTo = (step: number | "first" | "last", shift: boolean) => {
    const i = moveTarget(focused ? order.indexOf(focused) : -1, step, order.length);
    if (i === null) return;
    useSelectionStore.getState().select(order[i], shift ? "range" : "single", order);
    if (scrollRef.current) virtual.scrollToIndex(i);
  };
  const focusedEntry = () => entries.find((e) => e.key === useSelectionStore.getState().focused);

  // The context menu from the keyboard (the Menu key, Shift+F10): the focused entry's (the
  // selection's when it is selected), else the selection's, else the folder's; opened under
  // the entry as a secondary press there would.
  const openMenuFromKeyboard = () => {
    const grid = gridRef.current;
    if (!grid) return;
    const sel = useSelectionStore.getState();
    const target = entries.find((e) => e.key === sel.focused) ?? entries.find((e) => sel.selected.has(e.key));
    let at: Element = grid;
    if (target) {
      if (!sel.selected.has(target.key)) sel.select(target.key, "single", order);
      const i = order.indexOf(target.key);
      if (viewMode === "list" && scrollRef.current) virtual.scrollToIndex(i);
      const chosen = selectedEntries(useSelectionStore.getState().selected, entries);
      setMenu(itemMenuEntries(actions, chosen, bucket!, !!useUiStore.getState().clipboard));
      at = grid.querySelector(`[data-key="${CSS.escape(target.key)}"]`) ?? grid;
    } else setMenu(folderMenuEntries(actions, !!useUiStore.getState().clipboard));
    const r = at.getBoundingClientRect();
    const x = r.left + Math.min(24, r.width / 2);
    const y = at === grid ? r.top + Math.min(40, r.height / 2) : r.bottom;
    at.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 2 }));
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    // A column header's keys are its own: Enter and Space sort by it.
    if (e.target instanceof Element && e.target !== e.currentTarget && e.target.closest('[role="columnheader"]')) return;
    // Space on a checkbox ticks it.
    if (e.key === " " && e.target instanceof HTMLInputElement && e.target.type === "checkbox") return;
    const mod = isMod(e);
    const sel = useSelectionStore.getState();
    let handled = true;
    if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey && !mod)) openMenuFromKeyboard();
    else if (e.key === "ArrowDown" && !mod) moveTo(1, e.shiftKey);
    else if (e.key === "ArrowUp" && !mod && !e.altKey) moveTo(-1, e.shiftKey);
    else if (e.key === "Home") moveTo("first", e.shiftKey);
    else if (e.key === "End") moveTo("last", e.shiftKey);
    else if (e.key === "PageDown") moveTo(20, e.shiftKey);
    else if (e.key === "PageUp") moveTo(-20, e.shiftKey);
    else if ((e.key === "ArrowUp" && (mod || e.altKey)) || (isMac() && e.key === "Backspace" && !mod)) useNavigationStore.getState().goUp();
    else if ((e.key === "ArrowDown" && mod) || (e.key.toLowerCase() === "o" && mod) || (e.key === "Enter" && !isMac())) {
      const f = focusedEntry();
      if (f) openEntry(f);
    } else if (e.key === "F2" || (e.key === "Enter" && isMac())) {
      const f = focusedEntry();
      if (f) actions.rename(f);
    } else if ((e.key === "Delete" && !isMac()) || (e.key === "Backspace" && mod)) actions.remove();
    else if (e.key.toLowerCase() === "a" && mod) sel.selectAll(order);
    else if (e.key === " ") useUiStore.getState().toggleProperties();
    else if (e.key.toLowerCase() === "c" && mod) actions.clipboardCopy("copy");
    else if (e.key.toLowerCase() === "x" && mod) actions.clipboardCopy("cut");
    else if (e.key.toLowerCase() === "v" && mod) void actions.paste();
    else if (e.key === "Escape") {
      sel.clear();
      handled = false;
    } else handled = false;
    if (handled) e.preventDefault();
  };

  const openEntry = actions.openEntry;
  const [menu, setMenu] = useState<MenuEntry[]>([]);

  const onRowPointer = (e: React.PointerEvent, entry: BrowserEntry) => {
    if (e.button === 0 || e.button === 2) e.stopPropagation();
    const chosen = pressEntry(e, entry, order, entries, true);
    if (chosen) setMenu(itemMenuEntries(actions, chosen, bucket!, !!useUiStore.getState().clipboard));
  };

  if (q.isPending || (loadingFolder && !all.length))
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
            {viewMode === "list" && <div role="row" className={cn(cols, "h-7 shrink-0 border-b text-[11px] font-medium text-muted-foreground")} style={{ gridTemplateColumns: gridCols }}>
              {showCheckboxes && (
                <input
                  type="checkbox"
                  tabIndex={-1}
                  aria-label="Select all"
                  checked={allSelected}
                  onChange={() => (allSelected ? useSelectionStore.getState().clear() : useSelectionStore.getState().selectAll(order))}
                  className="mx-auto"
                />
              )}
              <SortHeader label={SORT_LABELS.name} column="name" sort={sort} onSort={onSort} className="pl-8" />
              {columns.kind && <SortHeader label={SORT_LABELS.type} column="type" sort={sort} onSort={onSort} />}
              <SortHeader label={SORT_LABELS.size} column="size" sort={sort} onSort={onSort} className="justify-end" />
              {columns.modified && <SortHeader label={SORT_LABELS.modified} column="modified" sort={sort} onSort={onSort} />}
              {columns.storageClass && <SortHeader label={SORT_LABELS.class} column="class" sort={sort} onSort={onSort} />}
            </div>}
            {entries.length === 0 ? (
              filter.trim() ? (
                <EmptyState icon={SearchX} title="No matching items" description={`Nothing in this folder matches \u201c${filter.trim()}\u201d.`}>
                  <Button variant="outline" onClick={() => useUiStore.getState().setSearchMode(true, "bucket")}>
                    Search the whole bucket
                  </Button>
                </EmptyState>
              ) : (
                <EmptyState
                  icon={FolderOpen}
                  title={prefix ? "This folder is empty" : "This bucket is empty"}
                  description={`Drop files here or use Upload to add objects.${prefix && !hasMarker ? " (This folder only exists as a prefix of objects.)" : ""}`}
                >
                  <Button onClick={() => void actions.uploadFiles()}>Upload files</Button>
                  <Button variant="outline" onClick={actions.newFolder}>
                    New folder
                  </Button>
                </EmptyState>
              )
            ) : viewMode === "grid" ? (
              <ObjectGrid
                // A box of its own for each folder: it starts at the top and pages from there.
                key={`${profileId}\u0000${bucket}\u0000${prefix}`}
                entries={entries}
                selected={selected}
                onPointer={onRowPointer}
                onOpen={openEntry}
                dropPrefix={dropTarget?.active ? dropTarget.prefix : null}
                cut={cutKeys}
                focused={focused}
                onNearEnd={setGridNearEnd}
                trailer={pageError}
                more={q.hasNextPage}
                prefix={prefix}
              />
            ) : (
              <div ref={scrollRef} className="min-h-0 flex-1 overflow-y-auto">
                <div style={{ height: virtual.getTotalSize(), position: "relative" }}>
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
                        columns={gridCols}
                        selected={isSel}
                        onPointer={onRowPointer}
                        onOpen={openEntry}
                        folderDrops
                        className={cn(
                          !isSel && focused === entry.key && "ring-1 ring-ring ring-inset",
                          entry.isFolder && dropTarget?.active && dropTarget.prefix === entry.key && "ring-2 ring-primary ring-inset",
                          cutKeys?.has(entry.key) && "opacity-55",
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
                {pageError}
              </div>
            )}
          </div>
        </ContextMenuTrigger>
        <ContextMenuEntries entries={menu} />
      </ContextMenu>
      <footer className={FOOTER}>
        {loadingFolder ? (
          <span>Loading…</span>
        ) : (
          <>
            <span>{footer}</span>
            {q.isFetchingNextPage && <LoaderCircle aria-label="Loading more" className="size-3.5 animate-spin" />}
            {q.hasNextPage && !q.isFetching && !failed && q.pages.length >= AUTO_PAGES && (
              <Button variant="link" size="xs" onClick={() => void q.fetchNextPage()}>
                Load next 1,000
              </Button>
            )}
            {q.hasNextPage && sort.key !== "name" && <span className="ml-auto">Sorting applies to loaded items only</span>}
          </>
        )}
      </footer>
    </div>
  );
}
