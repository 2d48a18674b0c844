import type { AppError } from "../lib/bridge";
import { displayName, extensionOf } from "../lib/format";
import type { ObjectEntry, ObjectPage } from "../lib/types";
import type { BrowserEntry } from "./selection";

export type SortColumn = "name" | "type" | "size" | "modified" | "class";
export interface SortState {
  key: SortColumn;
  dir: 1 | -1;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const plain = new Intl.Collator();

export function compareEntries(a: BrowserEntry, b: BrowserEntry, column: SortColumn | string): number {
  switch (column) {
    case "size":
      return a.size - b.size;
    case "modified":
      return plain.compare(a.lastModified ?? "", b.lastModified ?? "");
    case "type":
      return plain.compare(extensionOf(a.key), extensionOf(b.key));
    case "class":
      return plain.compare(a.storageClass ?? "", b.storageClass ?? "");
    default:
      return collator.compare(displayName(a.key), displayName(b.key));
  }
}

export const fileEntry = (o: ObjectEntry): BrowserEntry => ({
  key: o.key,
  isFolder: false,
  size: o.size,
  lastModified: o.lastModified ?? null,
  storageClass: o.storageClass ?? null,
  etag: o.etag ?? null,
});

// Pages in order, folders before objects on each, a key listed twice shown once.
export function entriesOfPages(pages: ObjectPage[]): BrowserEntry[] {
  const seen = new Set<string>();
  const out: BrowserEntry[] = [];
  for (const page of pages) {
    for (const key of page.folders ?? []) {
      if (seen.has(key)) continue;
      seen.add(key);
      out.push({ key, isFolder: true, size: 0, lastModified: null, storageClass: null, etag: null });
    }
    for (const o of page.objects ?? []) {
      if (seen.has(o.key)) continue;
      seen.add(o.key);
      out.push(fileEntry(o));
    }
  }
  return out;
}

export function filterAndSort(entries: BrowserEntry[], filter: string, sort: SortState): BrowserEntry[] {
  const f = filter.trim().toLowerCase();
  const kept = f ? entries.filter((e) => displayName(e.key).toLowerCase().includes(f)) : entries;
  const cmp = (a: BrowserEntry, b: BrowserEntry) =>
    compareEntries(a, b, sort.key) * sort.dir || compareEntries(a, b, "name");
  const folders = kept.filter((e) => e.isFolder).sort(cmp);
  const files = kept.filter((e) => !e.isFolder).sort(cmp);
  return [...folders, ...files];
}

export type ErrorIcon = "lock" | "search-x" | "cloud-off";

export function errorView(e: AppError): { icon: ErrorIcon; title: string; description: string } {
  switch (e.code) {
    case "access_denied":
      return { icon: "lock", title: "Access denied", description: `${e.message} You may only be allowed to access specific prefixes.` };
    case "no_such_bucket":
      return { icon: "search-x", title: "Bucket not found", description: e.message };
    case "network":
    case "timeout":
      return { icon: "cloud-off", title: "Can't reach the storage service", description: e.message };
    default:
      return { icon: "cloud-off", title: "Something went wrong", description: e.message };
  }
}

export const storageClassText = (e: BrowserEntry) => (e.isFolder ? "" : (e.storageClass || "STANDARD").replaceAll("_", " "));

export const AUTO_PAGES = 10;
export const PAGE_AHEAD = 40;

// Whether the list should fetch its next page now that `lastDrawn` is the last row drawn.
export function wantsNextPage(lastDrawn: number, count: number, hasNext: boolean, fetching: boolean, pages: number): boolean {
  return hasNext && !fetching && pages < AUTO_PAGES && lastDrawn >= count - PAGE_AHEAD;
}

// The index a keyboard move lands on, or null when the list is empty.
export function moveTarget(focusedIndex: number, step: number | "first" | "last", count: number): number | null {
  if (count === 0) return null;
  if (step === "first") return 0;
  if (step === "last") return focusedIndex < 0 ? 0 : count - 1;
  if (focusedIndex < 0) return 0;
  return Math.min(count - 1, Math.max(0, focusedIndex + step));
}
