// Cost of the object list's work for a folder of 10,000 entries: `npx vitest bench`.
import { bench, describe } from "vitest";
import type { ObjectPage } from "../lib/types";
import { entriesOfPages, filterAndSort } from "./entries";
import { useSelectionStore } from "../state/selection";

const pages: ObjectPage[] = Array.from({ length: 10 }, (_, p) => ({
  folders: p === 0 ? Array.from({ length: 50 }, (_, i) => `dir${i}/`) : [],
  objects: Array.from({ length: 1000 }, (_, i) => ({ key: `file-${p}-${i}.txt`, size: i, lastModified: "2026-01-01T00:00:00Z" })),
  nextToken: p < 9 ? `t${p}` : null,
}));
const entries = filterAndSort(entriesOfPages(pages), "", { key: "name", dir: 1 });
const order = entries.map((e) => e.key);

describe("a folder of 10,000 objects", () => {
  bench("entries of 10 pages, sorted by name", () => {
    filterAndSort(entriesOfPages(pages), "", { key: "name", dir: 1 });
  });
  bench("filtered", () => {
    filterAndSort(entries, "-5-", { key: "size", dir: -1 });
  });
  bench("select all, then a range", () => {
    const s = useSelectionStore.getState();
    s.selectAll(order);
    s.select(order[10], "single", order);
    s.select(order[9000], "range", order);
  });
});
