import { useVirtualizer } from "@tanstack/react-virtual";
import { LoaderCircle, MapPin, SearchX } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { EmptyState } from "../components/EmptyState";
import { ContextMenuEntries, type MenuEntry } from "../components/MenuEntries";
import { Button } from "../components/ui/button";
import { ContextMenu, ContextMenuTrigger } from "../components/ui/menu";
import { formatCount, parentPrefix, showInvisible } from "../lib/format";
import { useNavigationStore } from "../state/navigation";
import { useUiStore } from "../state/ui";
import { fileEntry } from "../browser/entries";
import { EntryRow } from "../browser/EntryRow";
import { itemMenuEntries } from "../browser/menus";
import { pressEntry, useSelectionStore, useVisibleEntriesStore, type BrowserEntry } from "../state/selection";
import { useBrowserActions } from "../browser/useBrowserActions";
import { useBucketSearch, type SearchState } from "./useBucketSearch";

const ROW = 40;
const OVERSCAN = 10;

// The status text in two parts: the scope, which may be cut short, and the count, which stays whole.
export function searchStatusParts(
  s: Pick<SearchState, "running" | "scanned" | "limitReached">,
  bucket: string,
  prefix: string,
  query: string,
  found: number,
): [string, string] {
  const keys = s.scanned === 1 ? "key" : "keys";
  const scope = `${s.running ? "Scanning" : "Scanned"} ${formatCount(s.scanned)} ${keys} under ${bucket}/${prefix} for names containing \u201c${query}\u201d`;
  let count = ` \u2014 ${formatCount(found)} found`;
  if (s.limitReached) count += " (result limit reached)";
  return [scope, count];
}

// The bucket search that takes the folder's place while search mode is on.
export function SearchResults() {
  const { profileId, bucket, prefix: folder } = useNavigationStore((s) => s.location);
  const wholeBucket = useUiStore((s) => s.searchScope) === "bucket";
  const prefix = wholeBucket ? "" : folder;
  const query = useUiStore((s) => s.filter).trim();
  const search = useBucketSearch(profileId, bucket, prefix, query);
  const entries = useMemo(() => search.matches.map(fileEntry), [search.matches]);
  const order = useMemo(() => entries.map((e) => e.key), [entries]);
  const selected = useSelectionStore((s) => s.selected);
  const actions = useBrowserActions();
  const [menu, setMenu] = useState<MenuEntry[]>([]);
  const scrollRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    useVisibleEntriesStore.getState().setVisible(entries);
    useSelectionStore.getState().retain(new Set(order));
  }, [entries, order]);

  const virtual = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW,
    overscan: OVERSCAN,
    initialRect: { width: 0, height: 12 * ROW },
  });

  const showInFolder = (entry: BrowserEntry) => {
    const ui = useUiStore.getState();
    ui.setSearchMode(false);
    ui.setFilter("");
    if (profileId && bucket) useNavigationStore.getState().navigate({ profileId, bucket, prefix: parentPrefix(entry.key) });
  };

  const onPointer = (e: React.PointerEvent, entry: BrowserEntry) => {
    const chosen = pressEntry(e, entry, order, entries, false);
    if (chosen)
      setMenu([
        { label: "Show in folder", icon: MapPin, onSelect: () => showInFolder(entry) },
        { kind: "separator" },
        ...itemMenuEntries(actions, chosen, bucket ?? "", !!useUiStore.getState().clipboard),
      ]);
  };

  const [scope, count] = searchStatusParts(search, bucket ?? "", prefix, query, entries.length);
  const status = scope + count;
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div role="status" className="@container flex min-h-8 shrink-0 items-center gap-2 border-b bg-chrome px-3 text-[12px] text-muted-foreground">
        {search.running && <LoaderCircle aria-hidden className="size-3.5 animate-spin" />}
        <span className="flex min-w-0" title={status}>
          <span className="min-w-0 truncate">{scope}</span>
          <span className="shrink-0 whitespace-pre">{count}</span>
        </span>
        <span className="ml-auto hidden shrink-0 text-[11px] @min-[900px]:inline">
          S3 has no server-side search; Ostrel lists keys and filters them locally.
        </span>
        {search.running && (
          <Button variant="outline" size="xs" onClick={search.stop}>
            Stop
          </Button>
        )}
      </div>
      {search.error && <div role="alert" className="shrink-0 border-b px-3 py-1 text-[12px] text-destructive">{search.error.message}</div>}
      {!search.running && entries.length === 0 && !search.error ? (
        <EmptyState icon={SearchX} title="No objects found" description={`No keys ${wholeBucket ? "in this bucket" : "under this folder"} contain \u201c${query}\u201d.`} />
      ) : (
        <ContextMenu>
          <ContextMenuTrigger asChild>
            <div
              ref={scrollRef}
              role="grid"
              aria-label={`Search results in ${bucket}/${prefix}`}
              aria-multiselectable
              className="min-h-0 flex-1 overflow-y-auto outline-none"
            >
              <div style={{ height: virtual.getTotalSize(), position: "relative" }}>
                {virtual.getVirtualItems().map((v) => {
                  const entry = entries[v.index];
                  return (
                    <EntryRow
                      key={entry.key}
                      entry={entry}
                      index={v.index}
                      top={v.start}
                      height={ROW}
                      columns="minmax(0,1fr) 90px 150px"
                      selected={selected.has(entry.key)}
                      onPointer={onPointer}
                      onOpen={actions.openEntry}
                      detail={showInvisible(parentPrefix(entry.key)) || "/"}
                      namePadding="px-3"
                    />
                  );
                })}
              </div>
            </div>
          </ContextMenuTrigger>
          <ContextMenuEntries entries={menu} />
        </ContextMenu>
      )}
    </div>
  );
}
