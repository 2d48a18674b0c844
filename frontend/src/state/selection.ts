import { create } from "zustand";
import { isMod } from "../lib/shortcuts";

export interface BrowserEntry {
  key: string;
  isFolder: boolean;
  size: number;
  lastModified: string | null;
  storageClass: string | null;
  etag: string | null;
}

// The entries the last rendered listing shows, in display order.
export const useVisibleEntriesStore = create<{ visible: BrowserEntry[]; setVisible(v: BrowserEntry[]): void }>((set) => ({
  visible: [],
  setVisible: (visible) => set({ visible }),
}));

// The visible entries of the given keys, in the order of the keys.
export function selectedEntries(keys: Iterable<string>, visible: BrowserEntry[] = useVisibleEntriesStore.getState().visible): BrowserEntry[] {
  const byKey = new Map(visible.map((e) => [e.key, e]));
  const out: BrowserEntry[] = [];
  for (const k of keys) {
    const e = byKey.get(k);
    if (e) out.push(e);
  }
  return out;
}

export type SelectMode = "single" | "toggle" | "range";

interface SelectionState {
  selected: Set<string>;
  anchor: string | null;
  focused: string | null;
  select(key: string, mode: SelectMode, order: string[]): void;
  selectAll(keys: string[]): void;
  clear(): void;
  retain(visible: Set<string>): void;
}

export const useSelectionStore = create<SelectionState>((set, get) => ({
  selected: new Set(),
  anchor: null,
  focused: null,
  select(key, mode, order) {
    const { selected, anchor } = get();
    if (mode === "toggle") {
      const next = new Set(selected);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return set({ selected: next, anchor: key, focused: key });
    }
    if (mode === "range" && anchor !== null) {
      const a = order.indexOf(anchor);
      const b = order.indexOf(key);
      if (a >= 0 && b >= 0) {
        const [lo, hi] = a <= b ? [a, b] : [b, a];
        return set({ selected: new Set(order.slice(lo, hi + 1)), focused: key });
      }
    }
    set({ selected: new Set([key]), anchor: key, focused: key });
  },
  selectAll: (keys) => set({ selected: new Set(keys), anchor: keys[0] ?? null }),
  clear: () => set({ selected: new Set(), anchor: null }),
  retain(visible) {
    const { selected, anchor, focused } = get();
    let dropped = false;
    const next = new Set<string>();
    for (const k of selected) {
      if (visible.has(k)) next.add(k);
      else dropped = true;
    }
    if (!dropped) return;
    set({
      selected: next,
      anchor: anchor !== null && visible.has(anchor) ? anchor : null,
      focused: focused !== null && visible.has(focused) ? focused : null,
    });
  },
}));

// A press on a listed entry. The primary button selects it (Shift extends the range, the command
// modifier toggles) and answers null; the secondary answers the entries its context menu acts on:
// the selection when it holds the entry, else the entry alone (made the selection first when
// `selectForMenu`). Other buttons do nothing.
export function pressEntry(
  e: { button: number; shiftKey: boolean; ctrlKey: boolean; metaKey: boolean },
  entry: BrowserEntry,
  order: string[],
  visible: BrowserEntry[],
  selectForMenu: boolean,
): BrowserEntry[] | null {
  const sel = useSelectionStore.getState();
  if (e.button === 2) {
    if (selectForMenu && !sel.selected.has(entry.key)) sel.select(entry.key, "single", order);
    const { selected } = useSelectionStore.getState();
    return selected.has(entry.key) ? selectedEntries(selected, visible) : [entry];
  }
  if (e.button === 0) sel.select(entry.key, e.shiftKey ? "range" : isMod(e) ? "toggle" : "single", order);
  return null;
}
