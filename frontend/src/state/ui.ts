import { create } from "zustand";
import type { Location, RemoteItem } from "../lib/types";

export type DialogType =
  | { type: "profile"; profileId?: string; groupId?: string }
  | { type: "delete-profile"; profileId: string }
  | { type: "group"; groupId?: string }
  | { type: "import" }
  | { type: "export"; profileIds?: string[] }
  | { type: "aws-cli" }
  | { type: "settings"; section?: string }
  | { type: "new-folder" }
  | { type: "rename"; key: string; size: number }
  | { type: "delete"; items: RemoteItem[] }
  | { type: "copy-move"; mode: "copy" | "move"; items: RemoteItem[]; srcBucket: string }
  | { type: "share"; key: string }
  | { type: "create-bucket" }
  | { type: "delete-bucket"; bucket: string }
  | { type: "open-bucket" }
  | { type: "bucket-info"; bucket: string }
  | { type: "upload-confirm"; paths: string[]; bucket: string; prefix: string }
  | { type: "quit"; active: number }
  | { type: "update"; info: unknown };

export interface PromptOption {
  value: string;
  label: string;
  variant?: "secondary" | "destructive";
}

export interface Prompt {
  title: string;
  description: string;
  options: PromptOption[];
  resolve: (value: string | null) => void;
}

export interface BrowserClipboard {
  mode: "cut" | "copy";
  profileId: string;
  bucket: string;
  items: RemoteItem[];
}

export interface DropTarget {
  active: boolean;
  prefix: string | null;
}

export type ViewMode = "list" | "grid";
// Where a search starts: the open folder, or the bucket's root.
export type SearchScope = "folder" | "bucket";

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

interface UiState {
  viewMode: ViewMode;
  propertiesOpen: boolean;
  transferPanelOpen: boolean;
  transferPanelHeight: number;
  sidebarWidth: number;
  filter: string;
  searchMode: boolean;
  searchScope: SearchScope;
  dialog: DialogType | null;
  dialogBusy: boolean;
  prompt: Prompt | null;
  clipboard: BrowserClipboard | null;
  dropTarget: DropTarget | null;
  // A place chosen outside the listing whose listing takes the keyboard focus once it shows.
  listFocus: Location | null;
  setViewMode(mode: ViewMode): void;
  setFilter(text: string): void;
  // Turning search mode on starts from the open folder unless the bucket is asked for.
  setSearchMode(on: boolean, scope?: SearchScope): void;
  setClipboard(c: BrowserClipboard | null): void;
  setDropTarget(t: DropTarget | null): void;
  setListFocus(at: Location | null): void;
  toggleProperties(on?: boolean): void;
  toggleTransferPanel(on?: boolean): void;
  setTransferPanelHeight(px: number): void;
  setSidebarWidth(px: number): void;
  openDialog(d: DialogType): boolean;
  openDialogIfFree(d: DialogType): boolean;
  closeDialog(d?: DialogType): void;
  setDialogBusy(busy: boolean): void;
  ask(p: Omit<Prompt, "resolve">): Promise<string | null>;
  answer(value: string | null): void;
}

export const useUiStore = create<UiState>((set, get) => ({
  viewMode: "list",
  propertiesOpen: false,
  transferPanelOpen: true,
  transferPanelHeight: 220,
  sidebarWidth: 248,
  filter: "",
  searchMode: false,
  searchScope: "folder",
  dialog: null,
  dialogBusy: false,
  prompt: null,
  clipboard: null,
  dropTarget: null,
  listFocus: null,
  setViewMode: (viewMode) => set({ viewMode }),
  setFilter: (filter) => set({ filter }),
  setSearchMode: (searchMode, scope = "folder") => set({ searchMode, searchScope: searchMode ? scope : "folder" }),
  setClipboard: (clipboard) => set({ clipboard }),
  setDropTarget: (dropTarget) => set({ dropTarget }),
  setListFocus: (listFocus) => set({ listFocus }),
  toggleProperties: (on) => set((s) => ({ propertiesOpen: on ?? !s.propertiesOpen })),
  toggleTransferPanel: (on) => set((s) => ({ transferPanelOpen: on ?? !s.transferPanelOpen })),
  setTransferPanelHeight: (px) => set({ transferPanelHeight: clamp(px, 120, 600) }),
  setSidebarWidth: (px) => set({ sidebarWidth: clamp(px, 180, 480) }),
  // A dialog running a command is never replaced, except by the quit confirmation.
  openDialog(dialog) {
    if (get().dialogBusy && dialog.type !== "quit") return false;
    set({ dialog, dialogBusy: false });
    return true;
  },
  // For requests the user did not make in the open dialog (a file drop): never replaces one.
  openDialogIfFree(dialog) {
    if (get().dialog) return false;
    set({ dialog, dialogBusy: false });
    return true;
  },
  // With a request given, closes only that dialog, so a late close never hits its replacement.
  closeDialog(dialog) {
    const current = get().dialog;
    if (dialog && current !== dialog) return;
    set({ dialog: null, dialogBusy: false });
  },
  setDialogBusy: (dialogBusy) => set({ dialogBusy }),
  ask(p) {
    get().prompt?.resolve(null);
    return new Promise((resolve) => set({ prompt: { ...p, resolve } }));
  },
  answer(value) {
    const p = get().prompt;
    if (!p) return;
    set({ prompt: null });
    p.resolve(value);
  },
}));
