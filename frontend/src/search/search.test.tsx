import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, renderHook, screen, waitFor } from "@testing-library/react";
import { ACK_FALLBACK_MS } from "../lib/drawnAcks";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { useNavigationStore } from "../state/navigation";
import { useUiStore } from "../state/ui";
import { useVisibleEntriesStore } from "../browser/selection";
import { SEARCH_QUIET_MS, useBucketSearch } from "./useBucketSearch";
import { SearchResults, searchStatusParts } from "./SearchResults";
import { BrowserArea } from "../app/BrowserArea";

let fake: FakeBridge;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const started = () => fake.calls.filter((c) => c.cmd === "search_objects");
const cancelled = () => fake.calls.filter((c) => c.cmd === "cancel_search").map((c) => c.args.searchId);
// Sends a batch on the channel of the n-th started search.
const sendBatch = (n: number, batch: Record<string, unknown>) => {
  const ref = started()[n].args.onBatch as { __ostrelChannel: number };
  act(() => fake.channels.get(ref.__ostrelChannel)!({ searchId: started()[n].args.searchId, matches: [], scanned: 0, done: false, limitReached: false, ...batch }));
};

beforeEach(() => {
  fake = installFakeBridge({ search_objects: () => new Promise(() => {}), cancel_search: () => null });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  removeFakeBridge();
});

describe("useBucketSearch", () => {
  it("fast typing starts one search and cancels every superseded id", async () => {
    const { result, rerender } = renderHook(({ q }) => useBucketSearch("p", "b", "logs/", q), { initialProps: { q: "a" } });
    const ids = [result.current.id];
    rerender({ q: "ab" });
    ids.push(result.current.id);
    rerender({ q: "abc" });
    ids.push(result.current.id);
    expect(new Set(ids).size).toBe(3);
    expect(result.current.running).toBe(true);
    await sleep(SEARCH_QUIET_MS + 100);
    expect(started()).toHaveLength(1);
    expect(started()[0].args).toMatchObject({ profileId: "p", bucket: "b", prefix: "logs/", query: "abc", searchId: ids[2] });
    expect(cancelled()).toEqual([ids[0], ids[1]]);
  });

  it("takes batches of the current id only, appends matches and ends on done", async () => {
    const { result, rerender } = renderHook(({ q }) => useBucketSearch("p", "b", "", q), { initialProps: { q: "x" } });
    await waitFor(() => expect(started()).toHaveLength(1));
    sendBatch(0, { matches: [{ key: "x1", size: 1 }], scanned: 100 });
    sendBatch(0, { matches: [{ key: "x2", size: 2 }], scanned: 250 });
    expect(result.current.matches.map((m) => m.key)).toEqual(["x1", "x2"]);
    expect(result.current.scanned).toBe(250);
    rerender({ q: "y" });
    await waitFor(() => expect(started()).toHaveLength(2));
    sendBatch(0, { matches: [{ key: "late", size: 1 }], scanned: 900, done: true });
    expect(result.current.matches).toEqual([]);
    expect(result.current.running).toBe(true);
    sendBatch(1, { matches: [{ key: "y1", size: 1 }], scanned: 10, done: true, limitReached: true, error: { code: "network", message: "cut" } });
    expect(result.current).toMatchObject({ running: false, scanned: 10, limitReached: true, error: { message: "cut" } });
    expect(result.current.matches.map((m) => m.key)).toEqual(["y1"]);
  });

  it("acknowledges each drawn batch of the current search once by its number, the last one not at all", async () => {
    fake.handlers.ack_search_batch = () => null;
    const acked = () => fake.calls.filter((c) => c.cmd === "ack_search_batch").map((c) => [c.args.searchId, c.args.seq]);
    renderHook(() => useBucketSearch("p", "b", "", "x"));
    await waitFor(() => expect(started()).toHaveLength(1));
    const id = started()[0].args.searchId;
    // Two batches before a frame (the second let go by the back end's backstop): the latest is named.
    sendBatch(0, { scanned: 100, seq: 1 });
    sendBatch(0, { scanned: 200, seq: 2 });
    await waitFor(() => expect(acked()).toEqual([[id, 2]]));
    sendBatch(0, { scanned: 300, seq: 3 });
    await waitFor(() => expect(acked()).toEqual([[id, 2], [id, 3]]));
    sendBatch(0, { scanned: 400, done: true, seq: 4 });
    await sleep(ACK_FALLBACK_MS + 100);
    expect(acked()).toEqual([[id, 2], [id, 3]]);
  });

  it("Stop cancels the running search at once and keeps what it showed; leaving cancels it too", async () => {
    const { result, unmount } = renderHook(() => useBucketSearch("p", "b", "", "q"));
    await waitFor(() => expect(started()).toHaveLength(1));
    const id = result.current.id;
    sendBatch(0, { matches: [{ key: "q1", size: 1 }], scanned: 1000 });
    act(() => result.current.stop());
    expect(result.current.running).toBe(false);
    expect(cancelled()).toEqual([id]);
    // The page listed while Stop was on its way, then the final batch of the cancelled search.
    sendBatch(0, { matches: [{ key: "q2", size: 1 }], scanned: 2000 });
    sendBatch(0, { scanned: 2000, done: true });
    expect(result.current).toMatchObject({ running: false, scanned: 1000, limitReached: false, error: null });
    expect(result.current.matches.map((m) => m.key)).toEqual(["q1"]);
    unmount();
    expect(cancelled()).toEqual([id, id]);
  });

  it("Stop before the quiet spell ends means the search never starts", async () => {
    const { result } = renderHook(() => useBucketSearch("p", "b", "", "q"));
    act(() => result.current.stop());
    await sleep(SEARCH_QUIET_MS + 100);
    expect(started()).toHaveLength(0);
    expect(result.current.running).toBe(false);
  });
});

describe("searchStatusParts", () => {
  it.each([
    [{ running: true, scanned: 1234, limitReached: false }, "b", "", 3, "Scanning 1,234 keys under b/ for names containing \u201cq\u201d \u2014 3 found"],
    [{ running: false, scanned: 1, limitReached: false }, "b", "p/", 0, "Scanned 1 key under b/p/ for names containing \u201cq\u201d \u2014 0 found"],
    [{ running: false, scanned: 5000, limitReached: true }, "b", "", 1000, "Scanned 5,000 keys under b/ for names containing \u201cq\u201d \u2014 1,000 found (result limit reached)"],
  ])("%o", (s, bucket, prefix, found, text) => expect(searchStatusParts(s, bucket, prefix, "q", found).join("")).toBe(text));
});

describe("SearchResults", () => {
  beforeEach(() => {
    // The virtual list draws what fits into its measured height.
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" }, back: [], forward: [] });
    useUiStore.setState({ filter: " rep ", searchMode: true });
  });

  it("lists matches with their folder, publishes them and shows the empty face when done without any", async () => {
    renderWithProviders(<SearchResults />);
    await waitFor(() => expect(started()).toHaveLength(1));
    expect(started()[0].args.query).toBe("rep");
    sendBatch(0, { matches: [{ key: "a/b/report.txt", size: 2048 }, { key: "rep.md", size: 1 }], scanned: 40 });
    expect(screen.getByText("report.txt")).toBeTruthy();
    expect(screen.getByText("a/b/")).toBeTruthy();
    expect(useVisibleEntriesStore.getState().visible.map((e) => e.key)).toEqual(["a/b/report.txt", "rep.md"]);
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();
    const status = screen.getByRole("status").textContent;
    expect(status).toContain("Scanned 40 keys");
    expect(status).toContain("2 found");
    sendBatch(0, { matches: [{ key: "late-rep.txt", size: 1 }], scanned: 1040 });
    expect(screen.getByRole("status").textContent).toBe(status);
    expect(screen.queryByText("late-rep.txt")).toBeNull();
  });

  it("an empty finished search shows No objects found", async () => {
    renderWithProviders(<SearchResults />);
    await waitFor(() => expect(started()).toHaveLength(1));
    sendBatch(0, { scanned: 3, done: true });
    expect(screen.getByText("No objects found")).toBeTruthy();
    expect(screen.getByText("No keys under this folder contain \u201crep\u201d.")).toBeTruthy();
  });

  it("Search the whole bucket searches from the bucket's root; the toolbar's switch from the open folder", async () => {
    fake.handlers.list_objects = () => ({ folders: [], objects: [{ key: "logs/a.txt", size: 1 }], nextToken: null, hasFolderMarker: true });
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "logs/" }, back: [], forward: [] });
    useUiStore.setState({ filter: "report", searchMode: false });
    renderWithProviders(<BrowserArea />);
    fireEvent.click(await screen.findByRole("button", { name: "Search the whole bucket" }));
    await waitFor(() => expect(started()).toHaveLength(1));
    expect(started()[0].args).toMatchObject({ bucket: "b", prefix: "", query: "report" });
    sendBatch(0, { scanned: 7, done: true });
    expect(screen.getByRole("status").textContent).toContain("Scanned 7 keys under b/ for names");
    expect(screen.getByText("No keys in this bucket contain \u201creport\u201d.")).toBeTruthy();
    // Back to the folder, then the toolbar's "Search entire bucket from this folder".
    act(() => useUiStore.getState().setSearchMode(false));
    act(() => useUiStore.getState().setSearchMode(true));
    await waitFor(() => expect(started()).toHaveLength(2));
    expect(started()[1].args).toMatchObject({ bucket: "b", prefix: "logs/", query: "report" });
  });
});
