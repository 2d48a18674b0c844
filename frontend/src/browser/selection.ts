import { create } from "zustand";

export interface BrowserEntry {
  key: string;
  size: number;
  isFolder: boolean;
  [field: string]: unknown;
}

// The selected keys of the open folder and the entries it shows.
interface SelectionState {
  selected: Set<string>;
  visible: BrowserEntry[];
  setSelected(keys: Iterable<string>): void;
  setVisible(entries: BrowserEntry[]): void;
  clear(): void;
}

export const useSelectionStore = create<SelectionState>((set) => ({
  selected: new Set(),
  visible: [],
  setSelected: (keys) => set({ selected: new Set(keys) }),
  setVisible: (visible) => set({ visible }),
  clear: () => set({ selected: new Set() }),
}));

export function selectedEntries(visible: BrowserEntry[], selected: Set<string>): BrowserEntry[] {
  return visible.filter((e) => selected.has(e.key));
}
