// The object listing's steps: its entries, paging, the place it shows, the keyboard.
import type { Virtualizer } from "@tanstack/react-virtual";
import { useEffect, useMemo, type RefObject } from "react";
import type { MenuEntry } from "../components/MenuEntries";
import { isEditable, isMac, isMod } from "../lib/shortcuts";
import type { Location } from "../lib/types";
import { sameLocation, useNavigationStore } from "../state/navigation";
import { useObjectPages } from "../state/queries";
import { selectedEntries, useSelectionStore, useVisibleEntriesStore, type BrowserEntry } from "../state/selection";
import { useUiStore } from "../state/ui";
import { entriesOfPages, filterEntries, filterNames, moveTarget, sortEntries, wantsNextPage, type SortState } from "./entries";
import { folderMenuEntries, itemMenuEntries } from "./menus";
import { useSettledFilter } from "./settledFilter";
import type { useBrowserActions } from "./useBrowserActions";

type Pages = ReturnType<typeof useObjectPages>;
type Actions = ReturnType<typeof useBrowserActions>;

// The entries of the place shown, sorted and filtered; the page's visible entries follow them, and
// the selection keeps only what is still shown.
export function useEntries(sort: SortState) {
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

// Asks for the next page once the end of what is loaded comes near.
export function useAutoPaging(q: Pages, nearEnd: boolean, failed: boolean, loadingFolder: boolean) {
  useEffect(() => {
    const paging = { hasNext: q.hasNextPage, fetching: q.isFetching, failed, placeholder: loadingFolder, pages: q.pages.length };
    if (wantsNextPage(nearEnd, paging)) void q.fetchNextPage();
  }, [nearEnd, q.hasNextPage, q.isFetching, failed, loadingFolder, q.pages.length, q.fetchNextPage]);
}

// A new place starts with nothing selected, at the top.
export function useNewPlace(location: Location, scrollRef: RefObject<HTMLDivElement | null>) {
  const { profileId, bucket, prefix } = location;
  useEffect(() => {
    useSelectionStore.getState().clear();
    scrollRef.current?.scrollTo({ top: 0 });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [profileId, bucket, prefix]);
}

// A place chosen in the sidebar: the listing takes the keyboard once it shows (or has failed),
// unless a field, dialog or menu has taken it meanwhile.
export function useListFocus(location: Location, settled: boolean, gridRef: RefObject<HTMLDivElement | null>) {
  const listFocus = useUiStore((s) => s.listFocus);
  useEffect(() => {
    if (!listFocus) return;
    if (!sameLocation(listFocus, location)) return useUiStore.getState().setListFocus(null);
    if (!settled) return;
    useUiStore.getState().setListFocus(null);
    const active = document.activeElement;
    if (isEditable(active) || active?.closest('[role="dialog"], [role="alertdialog"], [role="menu"]')) return;
    gridRef.current?.focus({ preventScroll: true });
  }, [listFocus, location, settled, gridRef]);
}

// The listing's keys: moving the focus and the selection, opening, renaming, deleting, the
// clipboard, and the context menu from the keyboard.
export function useListKeys({
  entries,
  order,
  focused,
  bucket,
  viewMode,
  actions,
  virtual,
  gridRef,
  scrollRef,
  setMenu,
}: {
  entries: BrowserEntry[];
  order: string[];
  focused: string | null;
  bucket: string | null | undefined;
  viewMode: string;
  actions: Actions;
  virtual: Virtualizer<HTMLDivElement, Element>;
  gridRef: RefObject<HTMLDivElement | null>;
  scrollRef: RefObject<HTMLDivElement | null>;
  setMenu: (entries: MenuEntry[]) => void;
}) {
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

  return (e: React.KeyboardEvent) => {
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
      if (f) actions.openEntry(f);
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
}
