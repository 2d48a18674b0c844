import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { transferView } from "../test/transferView";
import type { TransferSummary, TransferView } from "../lib/types";
import { drawNextAtOnce, emptySummary, setProgressInterval, tabOrder, useTransfersStore, type StoreTab } from "../state/transfers";
import { useUiStore } from "../state/ui";
import { TransferPanel } from "./TransferPanel";
import * as texts from "./text";
import { headerText, overallPercent, progressTexts, rowLine, transferLine } from "./text";

const view = (id: string, over: Partial<Record<string, unknown>> = {}): TransferView =>
  transferView(id, { createdAt: `2026-01-01T00:00:${id.padStart(2, "0").slice(-2)}Z`, ...(over as Partial<TransferView>) });
const sum = (over: Partial<TransferSummary> = {}): TransferSummary => ({ ...emptySummary, ...over });
const apply = (changed: TransferView[], removed: string[] = [], summary = sum()) =>
  act(() => useTransfersStore.getState().apply({ changed, removed, summary, notices: [] }));

beforeEach(() => {
  setProgressInterval(0);
  useTransfersStore.setState({ jobs: new Map(), summary: emptySummary, completions: [] });
});

// Runs `body` with fake timers, the clock on a beat of the page, at the focused window's pace.
function atPace(body: () => void) {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 0, 1, 12));
  try {
    setProgressInterval(1000);
    body();
  } finally {
    vi.useRealTimers();
  }
}
const jobs = () => useTransfersStore.getState().jobs;

describe("transfer store updates", () => {
  it("an event changes only the jobs it names, in place; one that changes nothing wakes no listener", () => {
    const many = Array.from({ length: 10_000 }, (_, i) => view(String(i)));
    apply(many, [], sum({ running: 10_000 }));
    const before = useTransfersStore.getState();
    const views = new Map(before.jobs);
    // A tick resends every running job; one of them moved on.
    apply(many.map((v) => (v.id === "7" ? { ...v, bytesDone: 500 } : { ...v, error: null })), [], sum({ running: 10_000 }));
    const after = useTransfersStore.getState();
    expect(after.jobs).toBe(before.jobs);
    expect(after.version).toBe(before.version + 1);
    expect(after.summary).toBe(before.summary);
    expect(after.tabVersions).toBe(before.tabVersions);
    let changed = 0;
    for (const [id, v] of after.jobs) if (v !== views.get(id)) changed++;
    expect(changed).toBe(1);
    expect(after.jobs.get("7")!.bytesDone).toBe(500);
    const woken = vi.fn();
    const off = useTransfersStore.subscribe(woken);
    apply(many.slice(0, 3).map((v) => ({ ...v, error: null })), ["missing"], sum({ running: 10_000 }));
    off();
    expect(woken).not.toHaveBeenCalled();
    expect(useTransfersStore.getState().version).toBe(after.version);
  });

  it("tabs list their jobs newest first by finish, start or creation time, kept in order as jobs move and go", () => {
    const ids = (tab: StoreTab) => tabOrder(tab).newestFirst();
    apply([
      view("1", { status: "completed", finishedAt: "2026-01-01T10:00:00Z" }),
      view("2", { status: "skipped", finishedAt: "2026-01-01T12:00:00Z" }),
      view("3", { status: "failed" }),
      view("4", { status: "completed", startedAt: "2026-01-01T11:00:00Z" }),
      view("5", { status: "running", startedAt: "2026-01-01T11:30:00Z" }),
      view("6", { status: "queued" }),
    ]);
    expect(ids("completed")).toEqual(["2", "4", "1"]);
    expect(ids("failed")).toEqual(["3"]);
    expect(ids("active")).toEqual(["5"]);
    const versions = useTransfersStore.getState().tabVersions;
    apply([view("5", { status: "completed", startedAt: "2026-01-01T11:30:00Z", finishedAt: "2026-01-01T11:45:00Z" })], ["2", "3"]);
    expect(ids("completed")).toEqual(["5", "4", "1"]);
    expect(ids("active")).toEqual([]);
    expect(ids("failed")).toEqual([]);
    const moved = useTransfersStore.getState().tabVersions;
    expect(moved).toEqual({ active: versions.active + 1, completed: versions.completed + 1, failed: versions.failed + 1 });
    // Progress of a running job leaves the rows and their order as they are.
    apply([view("7", { startedAt: "2026-01-01T13:00:00Z" })]);
    const started = useTransfersStore.getState().tabVersions;
    apply([view("7", { startedAt: "2026-01-01T13:00:00Z", bytesDone: 10 })]);
    expect(useTransfersStore.getState().tabVersions).toBe(started);
    // A map put in whole is ordered from scratch.
    useTransfersStore.setState({ jobs: new Map([["9", view("9", { status: "failed" })]]) });
    expect(ids("failed")).toEqual(["9"]);
    expect(ids("completed")).toEqual([]);
  });

  it("progress and changes are drawn at most once a second, on the page's beat, each with what was held back", () =>
    atPace(() => {
      apply([view("1"), view("2")], [], sum({ running: 2 }));
      vi.advanceTimersByTime(1000);
      apply([view("1", { bytesDone: 100, speedBps: 5 }), view("2")], [], sum({ running: 2, activeBytesDone: 100 }));
      vi.advanceTimersByTime(250);
      // Held back: it counts as taken in (and is acknowledged) only once it is drawn.
      const applied = vi.fn();
      act(() =>
        useTransfersStore.getState().apply({ changed: [view("1", { bytesDone: 200, speedBps: 6 }), view("2")], removed: [], summary: sum({ running: 2, activeBytesDone: 200 }), notices: [] }, applied),
      );
      expect(jobs().get("1")!.bytesDone).toBe(100);
      expect(applied).not.toHaveBeenCalled();
      // A job that ends 150 ms later is drawn a second after the last drawing, with the progress
      // held back.
      vi.advanceTimersByTime(150);
      apply([view("2", { status: "completed", bytesDone: 1000 })], [], sum({ running: 1, completed: 1, activeBytesDone: 200 }));
      expect(jobs().get("2")!.status).toBe("running");
      act(() => vi.advanceTimersByTime(599));
      expect(applied).not.toHaveBeenCalled();
      act(() => vi.advanceTimersByTime(1));
      expect(applied).toHaveBeenCalledTimes(1);
      expect(jobs().get("1")!.bytesDone).toBe(200);
      expect(jobs().get("2")!.status).toBe("completed");
      expect(useTransfersStore.getState().summary.completed).toBe(1);
      // A second after that drawing a change is drawn as it comes, 130 ms past a beat.
      act(() => vi.advanceTimersByTime(1130));
      apply([view("3")], [], sum({ running: 2, completed: 1 }));
      expect(jobs().get("3")).toBeTruthy();
      // What follows is held to the drawing beat at or before a second later: 870 ms after it.
      act(() => vi.advanceTimersByTime(300));
      apply([view("3", { bytesDone: 50 })], [], sum({ running: 2, completed: 1 }));
      act(() => vi.advanceTimersByTime(569));
      expect(jobs().get("3")!.bytesDone).toBe(0);
      act(() => vi.advanceTimersByTime(1));
      expect(jobs().get("3")!.bytesDone).toBe(50);
    }));

  // When an update that follows a drawing is drawn, in ms from a drawing beat: the pace (ms), when
  // the last drawing was, when the update came, what it changes, and when it is drawn.
  it.each([
    ["progress after a drawing on the beat", 1000, 0, 250, "progress", 1000],
    ["a change after a drawing on the beat", 1000, 0, 250, "change", 1000],
    ["a change after a drawing between beats: the drawing beat before a second later", 1000, 130, 430, "change", 1000],
    ["a change late after a drawing between beats, past that beat: the next beat", 1000, 430, 1250, "change", 1500],
    ["an update a second or more after the last drawing: drawn as it comes", 1000, 0, 1130, "change", 1130],
    ["progress while the window is not focused: every 4 s", 4000, 0, 250, "progress", 4000],
    ["a change while the window is not focused: every 2 s", 4000, 0, 250, "change", 2000],
  ] as const)("%s", (_, pace, drawn, came, what, expected) => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.UTC(2026, 0, 1, 12));
    try {
      setProgressInterval(pace);
      const t0 = Date.now();
      vi.advanceTimersByTime(drawn);
      apply([view("1"), view("2")], [], sum({ running: 2 }));
      vi.advanceTimersByTime(came - drawn);
      const drawnAt: number[] = [];
      const next = what === "progress" ? view("1", { bytesDone: 10 }) : view("2", { status: "completed" });
      act(() => useTransfersStore.getState().apply({ changed: [next], removed: [], summary: sum({ running: 2 }), notices: [] }, () => drawnAt.push(Date.now() - t0)));
      for (let t = came; t < 5000 && !drawnAt.length; t++) act(() => vi.advanceTimersByTime(1));
      expect(drawnAt).toEqual([expected]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("after a command from the panel, what is held back is drawn and acknowledged at once, and so is the next event", () =>
    atPace(() => {
      apply([view("1"), view("2")], [], sum({ running: 2 }));
      vi.advanceTimersByTime(200);
      const applied = vi.fn();
      act(() => useTransfersStore.getState().apply({ changed: [view("1", { bytesDone: 10 })], removed: [], summary: sum({ running: 2 }), notices: [] }, applied));
      expect(applied).not.toHaveBeenCalled();
      act(() => drawNextAtOnce());
      expect(applied).toHaveBeenCalledTimes(1);
      expect(jobs().get("1")!.bytesDone).toBe(10);
      vi.advanceTimersByTime(100);
      apply([view("2", { status: "cancelled" })], [], sum({ running: 1, cancelled: 1 }));
      expect(jobs().get("2")!.status).toBe("cancelled");
      // The pace after it is the usual one.
      vi.advanceTimersByTime(100);
      apply([view("1", { bytesDone: 20 })], [], sum({ running: 1, cancelled: 1 }));
      expect(jobs().get("1")!.bytesDone).toBe(10);
    }));

  it("equal errors count as unchanged, a different error as a change", () => {
    apply([view("1", { status: "retrying", error: { code: "network", message: "cut" } })]);
    const first = useTransfersStore.getState().jobs.get("1");
    apply([view("1", { status: "retrying", error: { code: "network", message: "cut" } })]);
    expect(useTransfersStore.getState().jobs.get("1")).toBe(first);
    apply([view("1", { status: "retrying", error: { code: "timeout", message: "slow" } })]);
    expect(useTransfersStore.getState().jobs.get("1")).not.toBe(first);
  });
});

describe("transfer texts", () => {
  it.each([
    [sum({ running: 2, queued: 1234, planning: 1 }), "2 running · 1,234 queued · listing folders…"],
    [sum({ running: 1, speedBps: 2048 }), "1 running · 2 KB/s"],
    [sum({ running: 1234 }), "1234 running"],
    [sum({ failed: 3 }), "All transfers finished"],
    [sum({ failedDropped: 3 }), "All transfers finished"],
    [sum(), "No transfers"],
  ])("header %#", (s, text) => expect(headerText(s)).toBe(text));

  const KiB = 1024;
  const MB = 1_000_000;
  it.each([
    // 20,000 files of 4 KiB: 296 done, 3 sent but unanswered, the rest waiting.
    ["a waiting queue of tiny files", sum({ batchDone: 296, batchBytesDone: 296 * 4 * KiB, running: 3, activeBytesDone: 12 * KiB,
      activeBytesTotal: 12 * KiB, queued: 19_701, queuedBytes: 19_701 * 4 * KiB }), 1, 2],
    ["one large file half sent", sum({ running: 1, activeBytesDone: 500 * MB, activeBytesTotal: 1000 * MB }), 49, 51],
    ["half of ten large files", sum({ batchDone: 5, batchBytesDone: 500 * MB, running: 1, activeBytesDone: 50 * MB,
      activeBytesTotal: 100 * MB, queued: 4, queuedBytes: 400 * MB }), 54, 56],
    ["jobs whose bytes say nothing", sum({ batchDone: 3, running: 1, queued: 6 }), 30, 30],
    ["bytes done of an unknown total", sum({ running: 1, activeBytesDone: 5 * MB }), 0, 0],
    ["the last job almost done", sum({ batchDone: 99, batchBytesDone: 99 * MB, running: 1, activeBytesDone: MB - 1, activeBytesTotal: MB }), 99, 100],
  ])("overall progress: %s", (_, s, low, high) => {
    const p = overallPercent(s);
    expect(p).toBeGreaterThanOrEqual(low);
    expect(p).toBeLessThanOrEqual(high);
  });

  it.each([
    [view("1", { error: { message: "boom" }, message: "skipped" }), "boom"],
    [view("1", { message: "Skipped: exists" }), "Skipped: exists"],
    [view("1", { kind: "delete", itemsDone: 1500 }), "1,500 deleted from b"],
    [view("1", { kind: "upload", destination: "photos/a.jpg" }), "→ b/photos/a.jpg"],
    [view("1", { kind: "download", key: "photos/a.jpg", destination: "/home/u/a.jpg" }), "b/photos/a.jpg → /home/u/a.jpg"],
    [view("1", { kind: "move", key: "a.jpg", destination: "c/a.jpg" }), "b/a.jpg → c/a.jpg"],
  ])("second line %#", (v, text) => expect(transferLine(v)).toBe(text));

  // What a row shows: a failure's reason in full and where it went, a cancelled or waiting job
  // says so.
  it.each([
    ["failed", view("1", { status: "failed", destination: "up/a.bin", error: { code: "io", message: "Could not read.", detail: "No space left on the device" } }),
      { note: "Could not read. No space left on the device", line: "→ b/up/a.bin" }],
    ["failed, no detail", view("1", { status: "failed", kind: "download", key: "k/a", destination: "/tmp/a", error: { code: "network", message: "cut" } }),
      { note: "cut", line: "b/k/a → /tmp/a" }],
    ["cancelled", view("1", { status: "cancelled", destination: "up/a.bin" }), { note: "Cancelled", line: "→ b/up/a.bin" }],
    ["queued rename", view("1", { status: "queued", kind: "move", key: "a.txt", destination: "b.txt" }),
      { note: "Waiting for the transfers ahead of it", line: "b/a.txt → b.txt" }],
    ["skipped", view("1", { status: "skipped", message: "Skipped: exists" }), { note: null, line: "Skipped: exists" }],
    ["running", view("1", { destination: "up/a.bin" }), { note: null, line: "→ b/up/a.bin" }],
  ])("row line: %s", (_, v, line) => expect(rowLine(v)).toEqual(line));

  it.each([
    [view("1", { bytesDone: 512, bytesTotal: 2048, speedBps: 1024, etaSecs: 2 }), { amount: "512 B of 2 KB", rate: "1 KB/s · 2s" }],
    [view("1", { status: "queued", bytesTotal: 2048 }), { amount: "2 KB", rate: null }],
    [view("1", { kind: "delete", itemsDone: 1 }), { amount: "1 object", rate: null }],
    [view("1", { kind: "delete", itemsDone: 3 }), { amount: "3 objects", rate: null }],
  ])("progress %#", (v, texts) => expect(progressTexts(v)).toEqual(texts));

});

describe("TransferPanel", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(200);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
    useUiStore.setState({ transferPanelOpen: true, transferPanelHeight: 220 });
    fake = installFakeBridge({
      list_transfers: () => Array.from({ length: 500 }, (_, i) => view(`q${i}`, { status: "queued" })),
      cancel_transfer: () => null,
      retry_transfer: () => null,
      reveal_transfer: () => null,
      clear_transfers: () => null,
      retry_failed_transfers: () => 1,
    });
  });
  afterEach(() => {
    cleanup();
    removeFakeBridge();
    vi.restoreAllMocks();
  });

  it("draws only a screenful of 10,000 running transfers and redraws only the row that changed", () => {
    const many = Array.from({ length: 10_000 }, (_, i) => view(String(i), { startedAt: "2026-01-01T00:00:00Z" }));
    apply(many, [], sum({ running: 10_000 }));
    renderWithProviders(<TransferPanel />);
    const rows = screen.getAllByRole("row");
    expect(rows.length).toBeLessThan(30);
    const untouched = rows[1];
    const firstName = rows[0].getAttribute("aria-label")!;
    const id = rows[0].getAttribute("data-transfer-id")!;
    const drawn = vi.spyOn(texts, "rowLine");
    apply([{ ...many[Number(id)], bytesDone: 999, name: "renamed" }], [], sum({ running: 10_000 }));
    expect(drawn.mock.calls.map((c) => c[0].id)).toEqual([id]);
    expect(screen.getAllByRole("row")[1]).toBe(untouched);
    expect(screen.queryByRole("row", { name: firstName })).toBeNull();
    expect(screen.getByRole("row", { name: "renamed" })).toBeTruthy();
  });

  // That the status icons turn is shown in the real window (the transfer-motion journey).
  it("running and retrying rows have their status icons; progress moves the bar only in visible steps", () => {
    apply([view("1", { bytesDone: 251 }), view("2", { status: "retrying" })], [], sum({ running: 2 }));
    const { container } = renderWithProviders(<TransferPanel />);
    expect(screen.getByRole("img", { name: "Running" })).toBeTruthy();
    expect(screen.getByRole("img", { name: "Retrying" })).toBeTruthy();
    // Only the status icons move: no other animation or transition on the rows or the bars.
    expect(container.querySelector("[class*='animate-']")).toBeNull();
    expect(container.querySelector("[data-slot='progress'][class*='transition']")).toBeNull();
    const bar = () => (container.querySelector("[data-transfer-id='1'] [data-slot='progress']") as HTMLElement).style.getPropertyValue("--fill");
    expect(bar()).toBe("25%");
    apply([view("1", { bytesDone: 252 }), view("2", { status: "retrying" })], [], sum({ running: 2 }));
    expect(bar()).toBe("25%");
    apply([view("1", { bytesDone: 262 }), view("2", { status: "retrying" })], [], sum({ running: 2 }));
    expect(bar()).toBe("26%");
  });

  it.each([
    ["focused and shown", true, "visible", "running"],
    ["not focused", false, "visible", "paused"],
    ["hidden", true, "hidden", "paused"],
  ])("the status icons turn while the window is %s: %s", (_, focus, visibility, motion) => {
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const shown = vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
    try {
      apply([view("1")], [], sum({ running: 1 }));
      renderWithProviders(<TransferPanel />);
      const panel = () => screen.getByRole("region", { name: "Transfers" }).getAttribute("data-motion");
      expect(panel()).toBe("running");
      focused.mockReturnValue(focus);
      shown.mockReturnValue(visibility as DocumentVisibilityState);
      act(() => void window.dispatchEvent(new Event(focus ? "focus" : "blur")));
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      expect(panel()).toBe(motion);
      focused.mockReturnValue(true);
      shown.mockReturnValue("visible");
      act(() => void window.dispatchEvent(new Event("focus")));
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      expect(panel()).toBe("running");
    } finally {
      focused.mockRestore();
      shown.mockRestore();
    }
  });

  it("while the window is not focused progress alone is drawn every 4 s; once focused again, every second", () => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.UTC(2026, 0, 1, 12));
    try {
      setProgressInterval(1000);
      const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
      apply([view("1")], [], sum({ running: 1 }));
      renderWithProviders(<TransferPanel />);
      const amount = () => useTransfersStore.getState().jobs.get("1")!.bytesDone;
      focused.mockReturnValue(false);
      act(() => void window.dispatchEvent(new Event("blur")));
      act(() => vi.advanceTimersByTime(4000));
      apply([view("1", { bytesDone: 100 })], [], sum({ running: 1 }));
      expect(amount()).toBe(100);
      act(() => vi.advanceTimersByTime(1000));
      apply([view("1", { bytesDone: 200 })], [], sum({ running: 1 }));
      act(() => vi.advanceTimersByTime(2000));
      expect(amount()).toBe(100);
      act(() => vi.advanceTimersByTime(1000));
      expect(amount()).toBe(200);
      focused.mockReturnValue(true);
      act(() => void window.dispatchEvent(new Event("focus")));
      act(() => vi.advanceTimersByTime(1000));
      apply([view("1", { bytesDone: 300 })], [], sum({ running: 1 }));
      apply([view("1", { bytesDone: 400 })], [], sum({ running: 1 }));
      expect(amount()).toBe(300);
      act(() => vi.advanceTimersByTime(1000));
      expect(amount()).toBe(400);
    } finally {
      vi.useRealTimers();
    }
  });

  it("buttons by status: cancel while pending, retry when failed, show for a finished download", () => {
    apply(
      [
        view("1", { status: "completed", kind: "upload", name: "up.txt", finishedAt: "2026-01-01T10:00:00Z" }),
        view("2", { status: "completed", kind: "download", name: "down.txt", finishedAt: "2026-01-01T11:00:00Z" }),
        view("3", { status: "failed", name: "bad.txt", error: { code: "network", message: "cut" } }),
        view("4", { status: "retrying", name: "slow.txt", attempt: 3 }),
      ],
      [],
      sum({ running: 1, completed: 2, failed: 1 }),
    );
    renderWithProviders(<TransferPanel />);
    expect(screen.getByText("attempt 3")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel slow.txt" }));
    fireEvent.click(screen.getByRole("tab", { name: /Completed/ }));
    expect(screen.queryByRole("button", { name: "Show up.txt" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show down.txt" }));
    fireEvent.click(screen.getByRole("tab", { name: /Failed/ }));
    fireEvent.click(screen.getByRole("button", { name: "Retry bad.txt" }));
    expect(fake.calls.map((c) => [c.cmd, c.args.id])).toEqual([
      ["cancel_transfer", "4"],
      ["reveal_transfer", "2"],
      ["retry_transfer", "3"],
    ]);
  });

  it.each([
    ["active", undefined, { status: "running" }],
    ["failed", /Failed/, { status: "failed" }],
  ])("in the %s tab a focused row's button stays with its transfer when a newer one is drawn above it", (_, tab, state) => {
    const at = (t: string) => (state.status === "failed" ? { finishedAt: t } : { startedAt: t });
    const older = view("1", { name: "first.bin", ...at("2026-01-01T09:00:00Z"), ...state });
    apply([older], [], sum({ running: 1, failed: 1 }));
    renderWithProviders(<TransferPanel />);
    if (tab) fireEvent.click(screen.getByRole("tab", { name: tab }));
    const button = screen.getAllByRole("button", { name: /first\.bin/ })[0];
    const label = button.getAttribute("aria-label");
    button.focus();
    const newer = view("2", { name: "second.bin", ...at("2026-01-01T09:30:00Z"), ...state });
    apply([older, newer], [], sum({ running: 2, failed: 2 }));
    expect(screen.getAllByRole("row").map((r) => r.getAttribute("aria-label"))).toEqual(["second.bin", "first.bin"]);
    expect(document.activeElement?.getAttribute("aria-label")).toBe(label);
    fireEvent.click(document.activeElement!);
    expect(fake.calls.at(-1)?.args).toEqual({ id: "1" });
  });

  it("a failed row shows its reason and destination as text; a cancelled one reads Cancelled, under the tab that counts it", () => {
    apply(
      [
        view("f", { status: "failed", name: "bad.bin", destination: "up/bad.bin", finishedAt: "2026-01-01T10:00:00Z",
          error: { code: "io", message: "File system error:", detail: "No space left on the device" } }),
        view("c", { status: "cancelled", name: "stop.bin", destination: "up/stop.bin", finishedAt: "2026-01-01T09:00:00Z" }),
      ],
      [],
      sum({ failed: 1, cancelled: 1 }),
    );
    renderWithProviders(<TransferPanel />);
    fireEvent.click(screen.getByRole("tab", { name: /cancelled/ }));
    const line = (name: string) => [...screen.getByRole("row", { name }).children[1].children[1].children].map((e) => e.textContent);
    expect(line("bad.bin")).toEqual(["File system error: No space left on the device", "→ b/up/bad.bin"]);
    expect(line("stop.bin")).toEqual(["Cancelled", "→ b/up/stop.bin"]);
    expect(screen.getByRole("tab", { name: /cancelled/ }).textContent).toBe("Failed & cancelled 2");
  });

  it("header buttons follow the counters", () => {
    apply([], [], sum({ failed: 2 }));
    renderWithProviders(<TransferPanel />);
    expect(screen.getByText("All transfers finished")).toBeTruthy();
    expect(screen.getByText("2 failed")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Retry failed" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Clear finished" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Cancel all" })).toBeNull();
    apply([], [], sum({ completed: 1, queued: 1 }));
    fireEvent.click(screen.getByRole("button", { name: "Clear finished" }));
    expect(screen.getByRole("button", { name: "Cancel all" })).toBeTruthy();
    expect(fake.calls.at(-1)).toEqual({ cmd: "clear_transfers", args: { includeFailed: false } });
  });

  it("failures no longer listed are counted in the header and the Failed tab, and said after its rows", () => {
    apply([view("f1", { status: "failed" })], [], sum({ failed: 1, failedDropped: 1200 }));
    renderWithProviders(<TransferPanel />);
    expect(screen.getByText("1,201 failed")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: /Failed/ }));
    expect(screen.getByRole("tab", { name: /Failed/ }).textContent).toBe("Failed & cancelled 1,201");
    expect(screen.getByText("file-f1")).toBeTruthy();
    expect(screen.getByText("and 1,200 more failed")).toBeTruthy();
  });

  it("the queued tab asks for 500 rows, counts the rest and asks again when the count changes", async () => {
    apply([], [], sum({ queued: 700 }));
    renderWithProviders(<TransferPanel />);
    fireEvent.click(screen.getByRole("tab", { name: /Queued/ }));
    await screen.findByText("and 200 more");
    expect(fake.calls.filter((c) => c.cmd === "list_transfers")[0].args).toEqual({ statuses: ["queued"], offset: 0, limit: 500 });
    apply([], [], sum({ queued: 650 }));
    await screen.findByText("and 150 more");
    expect(fake.calls.filter((c) => c.cmd === "list_transfers")).toHaveLength(2);
  });

  it("the queued tab asks one request at a time: count changes while one is out ask once more after it", async () => {
    let answer = () => {};
    fake.handlers.list_transfers = () => new Promise((r) => (answer = () => r([view("q1", { status: "queued" })])));
    const lists = () => fake.calls.filter((c) => c.cmd === "list_transfers").length;
    apply([], [], sum({ queued: 10 }));
    renderWithProviders(<TransferPanel />);
    fireEvent.click(screen.getByRole("tab", { name: /Queued/ }));
    await waitFor(() => expect(lists()).toBe(1));
    for (const queued of [9, 8, 7]) apply([], [], sum({ queued }));
    expect(lists()).toBe(1);
    await act(async () => answer());
    await waitFor(() => expect(lists()).toBe(2));
    await act(async () => answer());
    await screen.findByText("and 6 more");
    expect(lists()).toBe(2);
  });

  it("the chosen tab stays chosen when the panel is folded and unfolded", () => {
    apply([view("f1", { status: "failed" }), view("c1", { status: "cancelled" })], [], sum({ failed: 1, cancelled: 1 }));
    renderWithProviders(<TransferPanel />);
    fireEvent.click(screen.getByRole("tab", { name: /Failed/ }));
    const toggle = screen.getByRole("button", { name: "Transfers" });
    fireEvent.click(toggle);
    expect(screen.queryByRole("tablist")).toBeNull();
    fireEvent.click(toggle);
    expect(screen.getByRole("tab", { name: /Failed/ }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("tab", { name: /Active/ }).getAttribute("aria-selected")).toBe("false");
    // The tab counts the rows it lists, failed and cancelled; the header counts the failed ones.
    expect(screen.getByRole("tab", { name: /Failed/ }).textContent).toBe("Failed & cancelled 2");
    expect(screen.getByText("file-f1")).toBeTruthy();
    expect(screen.getByText("file-c1")).toBeTruthy();
    expect(screen.getByText("1 failed")).toBeTruthy();
  });

  it("an empty tab says so; the top edge drags the height within 120..600", () => {
    renderWithProviders(<TransferPanel />);
    expect(screen.getByText("Nothing is transferring right now. Drop files on the window to upload.")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: /Queued/ }));
    expect(screen.getByText("No queued transfers.")).toBeTruthy();
    const handle = screen.getByRole("separator", { name: "Resize transfers panel" });
    fireEvent.pointerDown(handle, { clientY: 500 });
    fireEvent.pointerMove(handle, { clientY: 400 });
    expect(useUiStore.getState().transferPanelHeight).toBe(320);
    fireEvent.pointerMove(handle, { clientY: -200 });
    expect(useUiStore.getState().transferPanelHeight).toBe(600);
  });
});
