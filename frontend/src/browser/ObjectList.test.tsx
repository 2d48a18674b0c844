import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { ObjectList } from "./ObjectList";
import { FILTER_QUIET_MS } from "./settledFilter";
import { gridNote, splitExtension } from "./ObjectGrid";
import { useSelectionStore, useVisibleEntriesStore } from "./selection";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { useNavigationStore } from "../state/navigation";
import { useUiStore } from "../state/ui";
import { DialogHost } from "../app/DialogHost";
import { Sidebar } from "../sidebar/Sidebar";

let fake: FakeBridge;
const pages: Record<string, unknown> = {
  first: { folders: ["docs/"], objects: [{ key: "a.txt", size: 10 }, { key: "b.txt", size: 2048 }], nextToken: "t2" },
  t2: { folders: ["docs/", "img/"], objects: [{ key: "b.txt", size: 2048 }, { key: "c.txt", size: 1 }], nextToken: "t3" },
  t3: { folders: [], objects: [], nextToken: null },
};

beforeEach(() => {
  useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" }, back: [], forward: [] });
  useUiStore.setState({ filter: "", viewMode: "list", clipboard: null, dropTarget: null });
  useSelectionStore.setState({ selected: new Set(), anchor: null, focused: null });
  fake = installFakeBridge({
    get_settings: () => ({ ui: { showStorageClass: true } }),
    list_objects: (a) => pages[(a.token as string | null) ?? "first"],
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe("ObjectList", () => {
  it("pages in while rows are near the end, shows each key once and counts in the footer", async () => {
    renderWithProviders(<ObjectList />);
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === "list_objects")).toHaveLength(3));
    expect(fake.calls.filter((c) => c.cmd === "list_objects").map((c) => c.args.token)).toEqual([null, "t2", "t3"]);
    await waitFor(() => expect(useVisibleEntriesStore.getState().visible.map((e) => e.key)).toEqual(["docs/", "img/", "a.txt", "b.txt", "c.txt"]));
    expect(screen.getByText("2 folders, 3 objects")).toBeTruthy();
    expect(screen.getByRole("grid", { name: "Contents of b/" })).toBeTruthy();
  });

  it("an empty next token ends the paging: no page is asked for with it", async () => {
    fake.handlers.list_objects = (a) => (a.token ? pages.t3 : { ...(pages.first as object), nextToken: "" });
    renderWithProviders(<ObjectList />);
    await waitFor(() => expect(screen.getByText("1 folder, 2 objects")).toBeTruthy());
    await act(async () => {});
    expect(tokensAsked()).toEqual([null]);
  });

  it("keyboard: End with nothing focused selects the first entry; Mod+A selects all; Escape clears", async () => {
    renderWithProviders(<ObjectList />);
    const grid = await screen.findByRole("grid", { name: "Contents of b/" });
    await waitFor(() => expect(useVisibleEntriesStore.getState().visible).toHaveLength(5));
    fireEvent.keyDown(grid, { key: "End" });
    expect([...useSelectionStore.getState().selected]).toEqual(["docs/"]);
    fireEvent.keyDown(grid, { key: "ArrowDown", shiftKey: true });
    expect([...useSelectionStore.getState().selected]).toEqual(["docs/", "img/"]);
    fireEvent.keyDown(grid, { key: "a", ctrlKey: true });
    expect(useSelectionStore.getState().selected.size).toBe(5);
    expect(screen.getByText("2 folders, 3 objects · 5 selected")).toBeTruthy();
    fireEvent.keyDown(grid, { key: "Escape" });
    expect(useSelectionStore.getState().selected.size).toBe(0);
  });

  it.each([
    ["the Menu key on a selected row", [["b.txt", null]], { key: "ContextMenu" }, ["b.txt"], "Rename…"],
    ["Shift+F10 on the row the keyboard moved to", [["a.txt", null], ["c.txt", "ctrlKey"], ["c.txt", "ctrlKey"]], { key: "F10", shiftKey: true }, ["c.txt"], "Rename…"],
    ["the Menu key on one of several selected rows", [["a.txt", null], ["c.txt", "shiftKey"]], { key: "ContextMenu" }, ["a.txt", "b.txt", "c.txt"], "Copy to…"],
    ["the Menu key with nothing selected", [], { key: "ContextMenu" }, [], "New folder…"],
  ] as [string, [string, string | null][], Record<string, unknown>, string[], string][])(
    "%s opens the context menu of what it names",
    async (_what, presses, press, selected, item) => {
      useUiStore.setState({ dialog: null, viewMode: "grid" });
      renderWithProviders(<ObjectList />);
      const grid = await screen.findByRole("grid", { name: "Contents of b/" });
      await waitFor(() => expect(useVisibleEntriesStore.getState().visible).toHaveLength(5));
      for (const [key, mod] of presses) fireEvent.pointerDown(document.querySelector(`[data-key="${key}"]`)!, { button: 0, ...(mod ? { [mod]: true } : {}) });
      fireEvent.keyDown(grid, press);
      expect(await screen.findByRole("menuitem", { name: new RegExp(`^${item}`) })).toBeTruthy();
      expect([...useSelectionStore.getState().selected]).toEqual(selected);
    },
  );

  it("the listing's body is a Tab stop, then its column headers; its checkboxes are not", async () => {
    fake.handlers.get_settings = () => ({ ui: { showStorageClass: true, showCheckboxes: true } });
    // The virtual list draws what fits into its measured height.
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
    renderWithProviders(<ObjectList />);
    const grid = await screen.findByRole("grid", { name: "Contents of b/" });
    await screen.findByLabelText("Select a.txt");
    expect(grid.tabIndex).toBe(0);
    const stops = [...grid.querySelectorAll<HTMLElement>("button, input, [tabindex]")].filter((el) => el.tabIndex >= 0);
    expect(stops.map((el) => el.getAttribute("aria-label") ?? el.textContent)).toEqual(["Name", "Kind", "Size", "Last modified", "Storage class"]);
    // Enter on a header sorts by it and opens nothing; the listing's own keys stay with the body.
    fireEvent.pointerDown(document.querySelector('[data-key="docs/"]')!, { button: 0 });
    expect(useSelectionStore.getState().focused).toBe("docs/");
    const calls = fake.calls.length;
    const kind = screen.getByRole("columnheader", { name: "Kind" });
    kind.focus();
    fireEvent.keyDown(kind, { key: "Enter" });
    fireEvent.click(kind);
    expect(kind.getAttribute("aria-sort")).toBe("ascending");
    expect(useNavigationStore.getState().location.prefix).toBe("");
    expect(fake.calls.slice(calls).map((c) => c.cmd)).not.toContain("list_objects");
    vi.restoreAllMocks();
  });

  it.each([
    [531, ["Name", "Kind", "Size", "Last modified"]],
    [391, ["Name", "Kind", "Size"]],
  ])("a list %i px wide keeps the name's width: headers %j, each row with as many cells", async (width, headers) => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(width);
    renderWithProviders(<ObjectList />);
    await screen.findByText("a.txt");
    expect(screen.getAllByRole("columnheader").map((h) => h.textContent)).toEqual(headers);
    const row = document.querySelector('[data-key="a.txt"]') as HTMLElement;
    expect(row.querySelectorAll('[role="gridcell"]')).toHaveLength(headers.length);
    expect(row.style.gridTemplateColumns.split(" ")).toHaveLength(headers.length);
    vi.restoreAllMocks();
  });

  it("the grid view says the sort it follows, as chosen in the list view", async () => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    renderWithProviders(<ObjectList />);
    await screen.findByText("a.txt");
    const size = screen.getByRole("columnheader", { name: "Size" });
    fireEvent.click(size);
    fireEvent.click(size);
    act(() => useUiStore.setState({ viewMode: "grid" }));
    expect(await screen.findByText("Sorted by size, descending")).toBeTruthy();
    act(() => useUiStore.setState({ viewMode: "list" }));
    fireEvent.click(screen.getByRole("columnheader", { name: "Name" }));
    act(() => useUiStore.setState({ viewMode: "grid" }));
    expect(await screen.findByText("Sorted by name, ascending")).toBeTruthy();
    vi.restoreAllMocks();
  });

  it("Space on a focused row checkbox is the checkbox's, not the properties panel's", async () => {
    fake.handlers.get_settings = () => ({ ui: { showStorageClass: true, showCheckboxes: true } });
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
    useUiStore.setState({ propertiesOpen: false });
    renderWithProviders(<ObjectList />);
    const grid = await screen.findByRole("grid", { name: "Contents of b/" });
    for (const label of ["Select a.txt", "Select all"]) {
      const box = await screen.findByLabelText(label);
      box.focus();
      // Not prevented: the browser's own Space then ticks the box.
      expect(fireEvent.keyDown(box, { key: " " })).toBe(true);
      expect(useUiStore.getState().propertiesOpen).toBe(false);
    }
    // On the list's body Space still shows the properties.
    fireEvent.keyDown(grid, { key: " " });
    expect(useUiStore.getState().propertiesOpen).toBe(true);
    vi.restoreAllMocks();
  });

  it("a place chosen in the sidebar hands the keyboard to its listing once it shows", async () => {
    useNavigationStore.setState({ location: { profileId: "p", bucket: null, prefix: "" }, back: [], forward: [] });
    fake.handlers.list_profiles = () => ({
      profiles: [{ id: "p", name: "Work", region: null, endpoint: null, auth: { type: "static" }, defaultBucket: "b", defaultPrefix: null, groupId: null, color: null }],
      groups: [],
      activeIds: [],
    });
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    fake.handlers.list_objects = async (a) => {
      await held;
      return pages[(a.token as string | null) ?? "first"];
    };
    renderWithProviders(
      <>
        <Sidebar />
        <ObjectList />
      </>,
    );
    const connection = await screen.findByRole("button", { name: /^Work/ });
    connection.focus();
    fireEvent.click(connection);
    expect(document.activeElement).toBe(connection);
    release();
    const grid = await screen.findByRole("grid", { name: "Contents of b/" });
    await waitFor(() => expect(document.activeElement).toBe(grid));
    expect(useUiStore.getState().listFocus).toBeNull();
  });

  it("a filter that matches nothing offers the bucket search, and hides selected entries from the selection", async () => {
    renderWithProviders(<ObjectList />);
    await waitFor(() => expect(useVisibleEntriesStore.getState().visible).toHaveLength(5));
    act(() => useSelectionStore.getState().selectAll(["a.txt", "c.txt"]));
    act(() => useUiStore.setState({ filter: "C." }));
    await waitFor(() => expect([...useSelectionStore.getState().selected]).toEqual(["c.txt"]));
    act(() => useUiStore.setState({ filter: "zzz" }));
    fireEvent.click(await screen.findByText("Search the whole bucket"));
    expect(useUiStore.getState().searchMode).toBe(true);
    expect(screen.getByText("Nothing in this folder matches \u201czzz\u201d.")).toBeTruthy();
  });

  it("a typed filter is applied once the keys pause: the listing then shows exactly the matches; a cleared filter shows all at once", async () => {
    renderWithProviders(<ObjectList />);
    const shown = () => useVisibleEntriesStore.getState().visible.map((e) => e.key);
    await waitFor(() => expect(shown()).toHaveLength(5));
    const typedAt = performance.now();
    for (const text of ["b", "b.", "B.T"]) act(() => useUiStore.getState().setFilter(text));
    // Keys typed in quick succession filter nothing yet.
    expect(shown()).toHaveLength(5);
    expect(screen.getByText("2 folders, 3 objects")).toBeTruthy();
    await waitFor(() => expect(shown()).toEqual(["b.txt"]));
    expect(performance.now() - typedAt).toBeGreaterThanOrEqual(FILTER_QUIET_MS - 5);
    expect(screen.getByText("0 folders, 1 object matching filter")).toBeTruthy();
    act(() => useUiStore.getState().setFilter("zz"));
    await waitFor(() => expect(screen.getByText("Nothing in this folder matches \u201czz\u201d.")).toBeTruthy());
    act(() => useUiStore.getState().setFilter(""));
    expect(shown()).toEqual(["docs/", "img/", "a.txt", "b.txt", "c.txt"]);
  });

  it("says Loading… in the footer while the first page loads", async () => {
    let answer!: (v: unknown) => void;
    fake.handlers.list_objects = () => new Promise((r) => (answer = r));
    renderWithProviders(<ObjectList />);
    expect(await screen.findByText("Loading…")).toBeTruthy();
    await act(async () => answer(pages.t3));
    expect(await screen.findByText("This bucket is empty")).toBeTruthy();
    expect(screen.queryByText("Loading…")).toBeNull();
  });

  it("names an entry by the whole key after the prefix, a key that holds \"/\" too", async () => {
    fake.handlers.list_objects = () => ({ folders: ["../"], objects: [{ key: "../../.bashrc", size: 1 }, { key: ".bashrc", size: 2 }], nextToken: null });
    useUiStore.setState({ viewMode: "grid" });
    renderWithProviders(<ObjectList />);
    await waitFor(() => expect(useVisibleEntriesStore.getState().visible).toHaveLength(3));
    const tile = (key: string) => document.querySelector(`[data-key="${CSS.escape(key)}"]`)?.textContent;
    expect(tile("../../.bashrc")).toContain("../../.bashrc");
    expect(tile("../")).toContain("..");
    act(() => useUiStore.setState({ filter: "../" }));
    await waitFor(() => expect(useVisibleEntriesStore.getState().visible.map((e) => e.key)).toEqual(["../../.bashrc"]));
  });

  it("in the grid, a keyboard move brings the focused tile into view", async () => {
    const seen: string[] = [];
    const spy = vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(function (this: HTMLElement) {
      seen.push(this.dataset.key ?? "");
    });
    if (!HTMLElement.prototype.scrollIntoView) HTMLElement.prototype.scrollIntoView = function () {};
    useUiStore.setState({ viewMode: "grid" });
    renderWithProviders(<ObjectList />);
    const grid = await screen.findByRole("grid", { name: "Contents of b/" });
    await waitFor(() => expect(useVisibleEntriesStore.getState().visible).toHaveLength(5));
    fireEvent.keyDown(grid, { key: "End" });
    fireEvent.keyDown(grid, { key: "End" });
    await waitFor(() => expect(seen.at(-1)).toBe("c.txt"));
    spy.mockRestore();
  });

  // Presses on entries as a user makes them: [key, modifier]; F2 then renames the focused entry.
  // The tiles stand for the rows here: the list draws no rows without a measured height.
  it.each([
    ["a Ctrl-toggle on and off leaves the focus on the toggled row", [["a.txt", null], ["b.txt", "ctrlKey"], ["b.txt", "ctrlKey"]], "b.txt"],
    ["a Shift range renames its far end", [["a.txt", null], ["c.txt", "shiftKey"]], "c.txt"],
    ["a Shift range upwards renames where it ends", [["c.txt", null], ["a.txt", "shiftKey"]], "a.txt"],
    ["a single click", [["b.txt", null]], "b.txt"],
    ["nothing focused", [], null],
  ] as [string, [string, string | null][], string | null][])("F2 after %s", async (_, presses, renamed) => {
    useUiStore.setState({ dialog: null, viewMode: "grid" });
    renderWithProviders(<ObjectList />);
    const grid = await screen.findByRole("grid", { name: "Contents of b/" });
    await waitFor(() => expect(useVisibleEntriesStore.getState().visible).toHaveLength(5));
    for (const [key, mod] of presses) fireEvent.pointerDown(document.querySelector(`[data-key="${key}"]`)!, { button: 0, ...(mod ? { [mod]: true } : {}) });
    fireEvent.keyDown(grid, { key: "F2" });
    const dialog = useUiStore.getState().dialog as { type: string; key?: string } | null;
    expect(dialog ? [dialog.type, dialog.key] : null).toEqual(renamed ? ["rename", renamed] : null);
  });

  it.each([["F2"], ["the context menu's Rename…"]])("rename by %s selects the name without its extension", async (how) => {
    useUiStore.setState({ dialog: null, viewMode: "grid" });
    renderWithProviders(
      <>
        <ObjectList />
        <DialogHost />
      </>,
    );
    const grid = await screen.findByRole("grid", { name: "Contents of b/" });
    await waitFor(() => expect(useVisibleEntriesStore.getState().visible).toHaveLength(5));
    const tile = document.querySelector('[data-key="b.txt"]')!;
    fireEvent.pointerDown(tile, { button: 0 });
    if (how === "F2") fireEvent.keyDown(grid, { key: "F2" });
    else {
      fireEvent.pointerDown(tile, { button: 2 });
      fireEvent.contextMenu(tile);
      fireEvent.click(await screen.findByRole("menuitem", { name: /Rename/ }));
    }
    const input = (await screen.findByLabelText("New name")) as HTMLInputElement;
    // The closed menu hands the focus on in a timer of its own, queued before this one.
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect([document.activeElement === input, input.value.slice(input.selectionStart!, input.selectionEnd!)]).toEqual([true, "b"]);
  });

  it.each([
    ["F2, closed by Escape", "F2", "Escape"],
    ["the context menu's Rename…, closed by Cancel", "menu", "Cancel"],
    ["Delete, closed by Cancel", "Delete", "Cancel"],
  ])("a dialog opened by %s gives the focus back to the listing", async (_what, how, close) => {
    useUiStore.setState({ dialog: null, prompt: null, viewMode: "grid" });
    renderWithProviders(
      <>
        <ObjectList />
        <DialogHost />
      </>,
    );
    const grid = await screen.findByRole("grid", { name: "Contents of b/" });
    await waitFor(() => expect(useVisibleEntriesStore.getState().visible).toHaveLength(5));
    const tile = document.querySelector('[data-key="b.txt"]')!;
    grid.focus();
    fireEvent.pointerDown(tile, { button: 0 });
    if (how === "menu") {
      fireEvent.pointerDown(tile, { button: 2 });
      fireEvent.contextMenu(tile);
      fireEvent.click(await screen.findByRole("menuitem", { name: /Rename/ }));
    } else fireEvent.keyDown(grid, { key: how });
    const dialog = await screen.findByRole("dialog");
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(dialog.contains(document.activeElement)).toBe(true);
    if (close === "Escape") fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    else fireEvent.click(screen.getByRole("button", { name: close }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(document.activeElement).toBe(screen.getByRole("grid", { name: "Contents of b/" }));
  });

  it.each(["list", "grid"] as const)("in the %s view names that read alike show what tells them apart", async (mode) => {
    useUiStore.setState({ viewMode: mode });
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
    fake.handlers.list_objects = () => ({ folders: [], objects: [{ key: "report.pdf", size: 1 }, { key: "report\u200B.pdf", size: 1 }, { key: "\u202Efdp.troper", size: 1 }], nextToken: null });
    renderWithProviders(<ObjectList />);
    await waitFor(() => expect(useVisibleEntriesStore.getState().visible).toHaveLength(3));
    const shown = (key: string) => document.querySelector(`[data-key="${key}"]`)?.textContent ?? "";
    await waitFor(() => expect(shown("report\u200B.pdf")).toContain("report\u27e8U+200B\u27e9.pdf"));
    expect(shown("\u202Efdp.troper")).toContain("\u27e8U+202E\u27e9fdp.troper");
    expect(shown("report.pdf")).not.toContain("\u27e8");
    vi.restoreAllMocks();
  });

  it("a failed listing shows its error face with a way to try again", async () => {
    fake.handlers.list_objects = () => {
      throw { code: "access_denied", message: "Denied.", retryable: false };
    };
    renderWithProviders(<ObjectList />);
    expect(await screen.findByText("Access denied")).toBeTruthy();
    fireEvent.click(screen.getByText("Try again"));
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === "list_objects")).toHaveLength(2));
  });
});

// Pages of `size` objects each, `count` pages in all, tokens "p1", "p2", ...
const bigPages = (count: number, size = 1000) => (a: Record<string, unknown>) => {
  const n = a.token ? Number(String(a.token).slice(1)) : 0;
  const objects = Array.from({ length: size }, (_, i) => ({ key: `${String(n * size + i).padStart(6, "0")}.bin`, size: 1 }));
  return { folders: [], objects, nextToken: n + 1 < count ? `p${n + 1}` : null };
};
const tokensAsked = () => fake.calls.filter((c) => c.cmd === "list_objects").map((c) => c.args.token);
const footerText = () => document.querySelector("footer")!.textContent;

describe("ObjectList paging and failures", () => {
  // The grid's box: its scroll height and view height as a real layout would give them, and a
  // scroll position of each element.
  let box = { scrollTop: 0, clientHeight: 500, scrollHeight: 100_000 };
  let scrolled = new WeakMap<Element, number>();
  const props = ["scrollTop", "clientHeight", "scrollHeight"] as const;
  beforeEach(() => {
    box = { scrollTop: 0, clientHeight: 500, scrollHeight: 100_000 };
    scrolled = new WeakMap();
    Object.defineProperty(HTMLElement.prototype, "scrollTop", {
      configurable: true,
      get(this: Element) {
        return scrolled.get(this) ?? 0;
      },
      set(this: Element, v: number) {
        scrolled.set(this, v);
      },
    });
    for (const name of ["clientHeight", "scrollHeight"] as const)
      Object.defineProperty(HTMLElement.prototype, name, { configurable: true, get: () => box[name] });
  });
  afterEach(() => {
    for (const name of props) delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
  });

  it("the grid pages on its own scroll until it draws its 3,000 tiles, then shows the note", async () => {
    useUiStore.setState({ viewMode: "grid" });
    fake.handlers.list_objects = bigPages(6);
    renderWithProviders(<ObjectList />);
    await waitFor(() => expect(document.querySelectorAll("[data-key]")).toHaveLength(1000));
    await act(async () => {});
    expect(tokensAsked()).toEqual([null]);
    expect(footerText()).toContain("1,000 objects loaded · more available");
    const scroller = document.querySelector("[data-key]")!.closest(".overflow-y-auto")!;
    scroller.scrollTop = box.scrollHeight - box.clientHeight;
    fireEvent.scroll(scroller);
    // Text queries walk every tile: the note is looked up by its own element.
    const note = () => [...document.querySelectorAll("p")].find((p) => p.textContent?.startsWith("Showing the first"))?.textContent;
    await waitFor(() => expect(note()).toBe("Showing the first 3,000 items. Switch to list view to see all 4,000 loaded."), { timeout: 30_000 });
    expect(tokensAsked()).toEqual([null, "p1", "p2", "p3"]);
    expect(document.querySelectorAll("[data-key]")).toHaveLength(3000);
    fireEvent.scroll(scroller);
    await act(async () => {});
    expect(tokensAsked()).toHaveLength(4);
    expect(footerText()).toContain("4,000 objects loaded · more available");
  }, 60_000);

  it("the grid of another folder starts at its top and does not page from where the last one was scrolled", async () => {
    useUiStore.setState({ viewMode: "grid" });
    fake.handlers.list_objects = bigPages(3, 50);
    renderWithProviders(<ObjectList />);
    await waitFor(() => expect(document.querySelectorAll("[data-key]")).toHaveLength(50));
    const scroller = document.querySelector("[data-key]")!.closest(".overflow-y-auto")!;
    scroller.scrollTop = box.scrollHeight - box.clientHeight;
    fireEvent.scroll(scroller);
    await waitFor(() => expect(document.querySelectorAll("[data-key]")).toHaveLength(100));
    act(() => useNavigationStore.getState().navigate({ profileId: "p", bucket: "b", prefix: "other/" }));
    await waitFor(() => expect(footerText()).toBe("0 folders, 50 objects loaded · more available"));
    await act(async () => {});
    expect(fake.calls.filter((c) => c.cmd === "list_objects" && c.args.prefix === "other/").map((c) => c.args.token)).toEqual([null]);
  });

  it.each(["list", "grid"] as const)("in the %s view a failed next page shows its error, is not asked again on its own, and Try again loads it", async (mode) => {
    useUiStore.setState({ viewMode: mode });
    box.scrollHeight = 300;
    let failures = 1;
    fake.handlers.list_objects = (a) => {
      if (a.token === "t2" && failures-- > 0) throw { code: "network", message: "Connection reset by peer.", retryable: true };
      return pages[(a.token as string | null) ?? "first"];
    };
    renderWithProviders(<ObjectList />);
    expect(await screen.findByText("Can't reach the storage service")).toBeTruthy();
    expect(screen.getByText("Connection reset by peer.")).toBeTruthy();
    await act(async () => {});
    await act(async () => {});
    expect(tokensAsked()).toEqual([null, "t2"]);
    expect(useVisibleEntriesStore.getState().visible.map((e) => e.key)).toEqual(["docs/", "a.txt", "b.txt"]);
    fireEvent.click(screen.getByText("Try again"));
    await waitFor(() => expect(useVisibleEntriesStore.getState().visible).toHaveLength(5));
    expect(tokensAsked()).toEqual([null, "t2", "t2", "t3"]);
    expect(screen.queryByText("Can't reach the storage service")).toBeNull();
    expect(footerText()).toBe("2 folders, 3 objects");
  });

  it("a failed refresh of a loaded folder shows its error after the rows, and Try again refreshes", async () => {
    const { client } = renderWithProviders(<ObjectList />);
    await waitFor(() => expect(useVisibleEntriesStore.getState().visible).toHaveLength(5));
    const ok = fake.handlers.list_objects;
    fake.handlers.list_objects = () => {
      throw { code: "access_denied", message: "Denied.", retryable: false };
    };
    await act(() => client.invalidateQueries());
    expect(await screen.findByText("Access denied")).toBeTruthy();
    expect(useVisibleEntriesStore.getState().visible).toHaveLength(5);
    fake.handlers.list_objects = ok;
    const asked = tokensAsked().length;
    fireEvent.click(screen.getByText("Try again"));
    await waitFor(() => expect(screen.queryByText("Access denied")).toBeNull());
    expect(tokensAsked().slice(asked)[0]).toBeNull();
  });

  it("automatic paging stops at 10 pages; Load next 1,000 fetches one page per press and is still offered at 12", async () => {
    box.scrollHeight = 300;
    fake.handlers.list_objects = bigPages(14, 5);
    renderWithProviders(<ObjectList />);
    await waitFor(() => expect(tokensAsked()).toHaveLength(10));
    await act(async () => {});
    expect(tokensAsked()).toHaveLength(10);
    for (const pages of [11, 12]) {
      fireEvent.click(await screen.findByText("Load next 1,000"));
      await waitFor(() => expect(footerText()).toContain(`${pages * 5} objects loaded · more available`));
    }
    expect(tokensAsked()).toEqual([null, "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10", "p11"]);
    expect(await screen.findByText("Load next 1,000")).toBeTruthy();
  });

  it("while another folder loads, the footer says Loading… and not the previous folder's counts", async () => {
    renderWithProviders(<ObjectList />);
    await waitFor(() => expect(footerText()).toBe("2 folders, 3 objects"));
    let answer!: (v: unknown) => void;
    fake.handlers.list_objects = () => new Promise((r) => (answer = r));
    act(() => useNavigationStore.getState().navigate({ profileId: "p", bucket: "b", prefix: "docs/" }));
    await waitFor(() => expect(footerText()).toBe("Loading…"));
    expect(screen.getByText("a.txt")).toBeTruthy();
    await act(async () => answer({ folders: [], objects: [{ key: "docs/x.txt", size: 3 }], nextToken: null }));
    await waitFor(() => expect(footerText()).toBe("0 folders, 1 object"));
  });
});

describe("gridNote", () => {
  it.each([
    [3000, false, null],
    [3000, true, null],
    [3001, false, `Showing the first ${(3000).toLocaleString()} items. Switch to list view to see all ${(3001).toLocaleString()}.`],
    [4000, true, `Showing the first ${(3000).toLocaleString()} items. Switch to list view to see all ${(4000).toLocaleString()} loaded.`],
  ])("%d entries, more to load: %s", (n, more, want) => expect(gridNote(n, more)).toBe(want));
});

describe("splitExtension", () => {
  it.each([
    ["quarterly-report-2024.xlsx", ["quarterly-report-2024", ".xlsx"]],
    ["archive.tar.gz", ["archive.tar", ".gz"]],
    [".bashrc", [".bashrc", ""]],
    ["README", ["README", ""]],
    ["trailing.", ["trailing.", ""]],
    ["name.averyveryverylongsuffix", ["name.averyveryverylongsuffix", ""]],
  ])("%s", (name, parts) => {
    expect(splitExtension(name)).toEqual(parts);
  });
});
