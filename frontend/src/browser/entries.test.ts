import { beforeEach, describe, expect, it } from "vitest";
import { boxNearEnd, collationLocales, entriesOfPages, errorView, filterAndSort, moveTarget, rowsNearEnd, storageClassText, wantsNextPage, type SortState } from "./entries";
import { selectedEntries, useSelectionStore, type BrowserEntry } from "../state/selection";

const file = (key: string, size = 0, extra: Partial<BrowserEntry> = {}): BrowserEntry => ({
  key,
  isFolder: false,
  size,
  lastModified: null,
  storageClass: null,
  etag: null,
  ...extra,
});
const folder = (key: string): BrowserEntry => ({ ...file(key), isFolder: true });
const keys = (es: BrowserEntry[]) => es.map((e) => e.key);

describe("entriesOfPages", () => {
  it("puts each page's folders before its objects and shows a key listed twice once", () => {
    const pages = [
      { folders: ["a/"], objects: [{ key: "x", size: 1 }, { key: "y", size: 2 }], nextToken: "t" },
      { folders: ["a/", "b/"], objects: [{ key: "y", size: 2 }, { key: "z", size: 3 }], nextToken: null },
    ];
    expect(keys(entriesOfPages(pages))).toEqual(["a/", "x", "y", "b/", "z"]);
  });
});

describe("filterAndSort", () => {
  const list = [
    file("b10.txt", 5, { lastModified: "2026-02-01T00:00:00Z", storageClass: "STANDARD" }),
    folder("zeta/"),
    file("B2.txt", 50, { lastModified: "2026-01-01T00:00:00Z", storageClass: "GLACIER" }),
    folder("Alpha/"),
    file("a.log", 7),
  ];
  it.each([
    [{ key: "name", dir: 1 }, ["Alpha/", "zeta/", "a.log", "B2.txt", "b10.txt"]],
    [{ key: "name", dir: -1 }, ["zeta/", "Alpha/", "b10.txt", "B2.txt", "a.log"]],
    [{ key: "size", dir: 1 }, ["Alpha/", "zeta/", "b10.txt", "a.log", "B2.txt"]],
    [{ key: "size", dir: -1 }, ["Alpha/", "zeta/", "B2.txt", "a.log", "b10.txt"]],
    [{ key: "type", dir: 1 }, ["Alpha/", "zeta/", "a.log", "B2.txt", "b10.txt"]],
    [{ key: "modified", dir: 1 }, ["Alpha/", "zeta/", "a.log", "B2.txt", "b10.txt"]],
    [{ key: "modified", dir: -1 }, ["Alpha/", "zeta/", "b10.txt", "B2.txt", "a.log"]],
    [{ key: "class", dir: 1 }, ["Alpha/", "zeta/", "a.log", "B2.txt", "b10.txt"]],
    [{ key: "class", dir: -1 }, ["Alpha/", "zeta/", "b10.txt", "B2.txt", "a.log"]],
  ] as [SortState, string[]][])("sorts by %j with folders first", (sort, want) => {
    expect(keys(filterAndSort(list, "", sort))).toEqual(want);
  });

  it("sorts names without regard to case or accents, digit runs by value", () => {
    const names = ["zebra.txt", "Émile.txt", "apple.txt", "Banana.txt", "emu.txt", "file10.txt", "File9.txt"];
    expect(keys(filterAndSort(names.map((n) => file(n)), "", { key: "name", dir: 1 }))).toEqual([
      "apple.txt", "Banana.txt", "Émile.txt", "emu.txt", "File9.txt", "file10.txt", "zebra.txt",
    ]);
  });

  it.each([
    [["de-DE"], ["de-DE", "en"]],
    [["en-US-u-va-posix"], ["en"]],
    [["C"], ["en"]],
    [["C.UTF-8", "fr"], ["fr", "en"]],
    [["en", "en"], ["en"]],
    [[], ["en"]],
  ])("collationLocales(%j)", (languages, want) => expect(collationLocales(languages)).toEqual(want));

  it("keeps names containing the trimmed, lower-cased filter", () => {
    expect(keys(filterAndSort(list, "  B1 ", { key: "name", dir: 1 }))).toEqual(["b10.txt"]);
  });
});

describe("selection", () => {
  const order = ["a", "b", "c", "d"];
  const sel = () => useSelectionStore.getState();
  beforeEach(() => useSelectionStore.setState({ selected: new Set(), anchor: null, focused: null }));

  it("single, toggle and range", () => {
    sel().select("b", "single", order);
    sel().select("d", "range", order);
    expect([...sel().selected]).toEqual(["b", "c", "d"]);
    expect(sel()).toMatchObject({ anchor: "b", focused: "d" });
    sel().select("a", "range", order);
    expect([...sel().selected]).toEqual(["a", "b"]);
    sel().select("a", "toggle", order);
    expect([...sel().selected]).toEqual(["b"]);
    expect(sel()).toMatchObject({ anchor: "a", focused: "a" });
  });

  it("a range whose anchor is no longer listed selects the entry alone", () => {
    sel().select("x", "single", ["x", ...order]);
    sel().select("c", "range", order);
    expect([...sel().selected]).toEqual(["c"]);
    expect(sel().anchor).toBe("c");
  });

  it.each([
    ["hides a selected entry", ["a", "b"], "b", new Set(["a", "c"]), ["a"], null],
    ["hides nothing selected", ["a", "b"], "b", new Set(["a", "b"]), ["a", "b"], "b"],
  ])("retain when a filter %s", (_n, picked, focus, visible, want, anchorAfter) => {
    sel().selectAll(picked);
    useSelectionStore.setState({ anchor: focus, focused: focus });
    sel().retain(visible);
    expect([...sel().selected]).toEqual(want);
    expect(sel()).toMatchObject({ anchor: anchorAfter, focused: anchorAfter });
  });

  it("selectedEntries follows the order of the keys and skips hidden ones", () => {
    const visible = [file("a"), file("b"), file("c")];
    expect(keys(selectedEntries(["c", "gone", "a"], visible))).toEqual(["c", "a"]);
  });
});

describe("list helpers", () => {
  it.each([
    [-1, "last", 5, 0],
    [-1, 1, 5, 0],
    [2, "last", 5, 4],
    [2, "first", 5, 0],
    [3, 20, 5, 4],
    [3, -20, 5, 0],
    [-1, 1, 0, null],
  ] as const)("moveTarget(%d, %s, %d) is %s", (i, step, n, want) => expect(moveTarget(i, step, n)).toBe(want));

  const ready = { hasNext: true, fetching: false, failed: false, placeholder: false, pages: 1 };
  it.each([
    [960, 1000, {}, true],
    [959, 1000, {}, false],
    [990, 1000, { fetching: true }, false],
    [990, 1000, { hasNext: false }, false],
    [9990, 10000, { pages: 10 }, false],
    [9990, 10000, { pages: 9 }, true],
    [990, 1000, { failed: true }, false],
    [990, 1000, { placeholder: true }, false],
  ])("wantsNextPage(row %d of %d, %j)", (last, n, state, want) =>
    expect(wantsNextPage(rowsNearEnd(last, n), { ...ready, ...state })).toBe(want));

  it.each([
    [{ scrollTop: 0, clientHeight: 500, scrollHeight: 5000 }, false],
    [{ scrollTop: 3999, clientHeight: 500, scrollHeight: 5000 }, false],
    [{ scrollTop: 4000, clientHeight: 500, scrollHeight: 5000 }, true],
    [{ scrollTop: 4500, clientHeight: 500, scrollHeight: 5000 }, true],
    [{ scrollTop: 0, clientHeight: 500, scrollHeight: 300 }, true],
  ])("boxNearEnd(%j) is %s", (box, want) => expect(boxNearEnd(box)).toBe(want));

  it.each([
    [file("a"), "STANDARD"],
    [file("a", 0, { storageClass: "REDUCED_REDUNDANCY" }), "REDUCED REDUNDANCY"],
    [folder("f/"), ""],
  ])("storage class of %j", (e, want) => expect(storageClassText(e)).toBe(want));

  it.each([
    [{ code: "access_denied", message: "Denied." }, "Access denied", "Denied. You may only be allowed to access specific prefixes."],
    [{ code: "no_such_bucket", message: "Gone." }, "Bucket not found", "Gone."],
    [{ code: "timeout", message: "Slow." }, "Can't reach the storage service", "Slow."],
    [{ code: "internal", message: "Oops." }, "Something went wrong", "Oops."],
  ])("errorView(%j)", (e, title, description) =>
    expect(errorView({ ...e, retryable: false })).toMatchObject({ title, description }));
});
