import type { AppError } from "../lib/bridge";
import { extensionOf, nameAt } from "../lib/format";
import type { ObjectEntry, ObjectPage } from "../lib/types";
import type { BrowserEntry } from "../state/selection";

export type SortColumn = "name" | "type" | "size" | "modified" | "class";
export interface SortState {
  key: SortColumn;
  dir: 1 | -1;
}

// The locales to collate in: the page's languages, then English. Never the process default: a
// program started under LANG=C gets the POSIX locale, whose order is that of the code points
// (case and accents count). Tags that are no locale ("C") or name the POSIX variant are dropped.
export function collationLocales(languages: readonly string[]): string[] {
  const out: string[] = [];
  for (const tag of languages) {
    let canonical: string;
    try {
      [canonical] = Intl.getCanonicalLocales(tag);
    } catch {
      continue;
    }
    if (canonical && !/posix/i.test(canonical) && !out.includes(canonical)) out.push(canonical);
  }
  if (!out.includes("en")) out.push("en");
  return out;
}

const pageLanguages = (): readonly string[] =>
  typeof navigator === "undefined" ? [] : navigator.languages?.length ? navigator.languages : [navigator.language];
const locales = collationLocales(pageLanguages());
const collator = new Intl.Collator(locales, { numeric: true, sensitivity: "base" });
const plain = new Intl.Collator(locales);

export const fileEntry = (o: ObjectEntry): BrowserEntry => ({
  key: o.key,
  isFolder: false,
  size: o.size,
  lastModified: o.lastModified ?? null,
  storageClass: o.storageClass ?? null,
  etag: o.etag ?? null,
});

// Each page's entries, made once per page: a listing that grows page by page makes the entries
// of its earlier pages again on every new page otherwise.
const entriesOfPage = new WeakMap<ObjectPage, BrowserEntry[]>();
function pageEntries(page: ObjectPage): BrowserEntry[] {
  let out = entriesOfPage.get(page);
  if (!out) {
    out = [];
    for (const key of page.folders ?? []) out.push({ key, isFolder: true, size: 0, lastModified: null, storageClass: null, etag: null });
    for (const o of page.objects ?? []) out.push(fileEntry(o));
    entriesOfPage.set(page, out);
  }
  return out;
}

// Pages in order, folders before objects on each, a key listed twice shown once.
export function entriesOfPages(pages: ObjectPage[]): BrowserEntry[] {
  const seen = new Set<string>();
  const out: BrowserEntry[] = [];
  for (const page of pages) {
    for (const e of pageEntries(page)) {
      if (seen.has(e.key)) continue;
      seen.add(e.key);
      out.push(e);
    }
  }
  return out;
}

// What an entry is sorted by in a column, worked out once per entry and sort rather than on
// every comparison (names and extensions are cut out of the key).
function sortValue(e: BrowserEntry, column: SortColumn, prefix: string): string | number {
  switch (column) {
    case "size":
      return e.size;
    case "modified":
      return e.lastModified ?? "";
    case "type":
      return extensionOf(e.key);
    case "class":
      return e.storageClass ?? "";
    default:
      return nameAt(e.key, prefix);
  }
}

interface Sorted {
  entry: BrowserEntry;
  name: string;
  value: string | number;
}

// Entries listed at `prefix`, sorted by the names they are shown with: folders first, then files.
export function sortEntries(entries: BrowserEntry[], sort: SortState, prefix = ""): BrowserEntry[] {
  const byValue =
    sort.key === "size"
      ? (a: Sorted, b: Sorted) => (a.value as number) - (b.value as number)
      : sort.key === "name"
        ? (a: Sorted, b: Sorted) => collator.compare(a.name, b.name)
        : (a: Sorted, b: Sorted) => plain.compare(a.value as string, b.value as string);
  const cmp = (a: Sorted, b: Sorted) => byValue(a, b) * sort.dir || collator.compare(a.name, b.name);
  const folders: Sorted[] = [];
  const files: Sorted[] = [];
  for (const entry of entries) {
    const name = nameAt(entry.key, prefix);
    (entry.isFolder ? folders : files).push({ entry, name, value: sort.key === "name" ? name : sortValue(entry, sort.key, prefix) });
  }
  folders.sort(cmp);
  files.sort(cmp);
  const out = new Array<BrowserEntry>(folders.length + files.length);
  let i = 0;
  for (const s of folders) out[i++] = s.entry;
  for (const s of files) out[i++] = s.entry;
  return out;
}

// The lower-cased names that a filter is matched against, one per entry.
export const filterNames = (entries: BrowserEntry[], prefix = ""): string[] => entries.map((e) => nameAt(e.key, prefix).toLowerCase());

// The entries whose name (`names`, from filterNames) contains the trimmed filter, whatever the
// case, in the order given.
export function filterEntries(entries: BrowserEntry[], names: string[], filter: string): BrowserEntry[] {
  const f = filter.trim().toLowerCase();
  return f ? entries.filter((_, i) => names[i].includes(f)) : entries;
}

// Entries listed at `prefix`, filtered and sorted by the names they are shown with. (Sorting is
// stable, so filtering a sorted list gives the same order.)
export function filterAndSort(entries: BrowserEntry[], filter: string, sort: SortState, prefix = ""): BrowserEntry[] {
  const sorted = sortEntries(entries, sort, prefix);
  return filterEntries(sorted, filterNames(sorted, prefix), filter);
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

// What decides whether the next page may be fetched, besides how far the view has come.
export interface PagingState {
  hasNext: boolean;
  fetching: boolean;
  // The last request of the listing failed: only "Try again" asks again.
  failed: boolean;
  // Another folder's pages are on screen while this folder's first page loads.
  placeholder: boolean;
  pages: number;
}

// Whether the list's last drawn row, `lastDrawn`, is within reach of the end of `count` rows.
export const rowsNearEnd = (lastDrawn: number, count: number) => lastDrawn >= count - PAGE_AHEAD;

// Whether a scrolled box shows its end or is less than one view away from it.
export const boxNearEnd = (box: { scrollTop: number; clientHeight: number; scrollHeight: number }) =>
  box.scrollHeight - box.scrollTop - box.clientHeight <= box.clientHeight;

// Whether to fetch the next page now that the view is (or is not) near its end.
export function wantsNextPage(nearEnd: boolean, s: PagingState): boolean {
  return nearEnd && s.hasNext && !s.fetching && !s.failed && !s.placeholder && s.pages < AUTO_PAGES;
}

// The index a keyboard move lands on, or null when the list is empty.
export function moveTarget(focusedIndex: number, step: number | "first" | "last", count: number): number | null {
  if (count === 0) return null;
  if (step === "first") return 0;
  if (step === "last") return focusedIndex < 0 ? 0 : count - 1;
  if (focusedIndex < 0) return 0;
  return Math.min(count - 1, Math.max(0, focusedIndex + step));
}
