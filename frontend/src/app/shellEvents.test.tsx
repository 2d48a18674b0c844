import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";

const sonner = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock("sonner", () => ({ toast: sonner, Toaster: () => null }));

import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { createQueryClient } from "../state/queries";
import { useNavigationStore } from "../state/navigation";
import { emptySummary, setProgressInterval, useTransfersStore } from "../state/transfers";
import { useUiStore } from "../state/ui";
import { runMenuCommand } from "./commands";
import { FOCUS_FILTER_EVENT } from "../lib/shortcuts";
import { createBrowserActions } from "../browser/useBrowserActions";
import { dropPrefixAt, PRIMED_STATUSES, useShellEvents } from "./useShellEvents";
import type { TransferView } from "../lib/types";
import { transferView } from "../test/transferView";

let fake: FakeBridge;
beforeEach(() => {
  vi.clearAllMocks();
  // Every transfer event drawn as it comes (the pace of drawing has its own tests).
  setProgressInterval(0);
  useUiStore.setState({ dialog: null, dialogBusy: false, dropTarget: null, propertiesOpen: false, transferPanelOpen: true, viewMode: "grid" });
  useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "x/" }, back: [], forward: [] });
  useTransfersStore.setState({ jobs: new Map(), summary: emptySummary, completions: [] });
  fake = installFakeBridge({ transfer_summary: () => emptySummary, open_external: () => null });
  document.body.innerHTML = `<div data-drop-prefix="x/" id="list"><div data-drop-prefix="x/docs/"><span id="name">docs</span></div><span id="file">a.txt</span></div><div id="toolbar"></div>`;
  document.elementFromPoint = (x: number) => document.getElementById(({ 1: "name", 2: "file", 3: "toolbar" } as Record<number, string>)[x]);
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe("dropPrefixAt", () => {
  it.each([
    [1, "x/docs/"],
    [2, "x/"],
    [3, undefined],
  ])("at %i -> %s", (x, prefix) => expect(dropPrefixAt(x, 0)).toBe(prefix));
});

describe("drops", () => {
  const mount = () => {
    const client = createQueryClient();
    renderHook(() => useShellEvents(), { wrapper: ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider> });
  };

  it.each([
    ["on a folder row uploads into that folder", 1, "x/docs/"],
    ["on a file row uploads into the current folder", 2, "x/"],
    ["on the toolbar uploads into the current folder", 3, "x/"],
  ])("a drop %s", async (_n, x, prefix) => {
    mount();
    await act(async () => {});
    act(() => fake.emit("ostrel://drag", { type: "drop", x, y: 0, paths: ["/home/u/a.txt"] }));
    expect(useUiStore.getState().dialog).toEqual({ type: "upload-confirm", paths: ["/home/u/a.txt"], bucket: "b", prefix });
  });

  it("a drop on the bucket list uploads nothing and says to open a bucket", async () => {
    useNavigationStore.setState({ location: { profileId: "p", bucket: null, prefix: "" } });
    mount();
    await act(async () => {});
    act(() => fake.emit("ostrel://drag", { type: "drop", x: 1, y: 0, paths: ["/a"] }));
    expect(useUiStore.getState().dialog).toBeNull();
    expect(sonner.info).toHaveBeenCalledWith("Open a bucket first", { description: "Drop files onto a bucket or folder to upload them." });
  });

  it("a menu event runs its command; a notice shows as an error toast", async () => {
    mount();
    await act(async () => {});
    act(() => fake.emit("ostrel://menu", "toggle-properties"));
    expect(useUiStore.getState().propertiesOpen).toBe(true);
    act(() => fake.emit("ostrel://transfers", { changed: [], removed: [], summary: emptySummary, notices: [{ error: { code: "access_denied", message: "denied", retryable: false } }] }));
    expect(sonner.error).toHaveBeenCalledWith("A folder transfer stopped", expect.objectContaining({ description: "denied" }));
  });
});

describe("the transfer store after a reload", () => {
  const view = (id: string, status: TransferView["status"]): TransferView => transferView(id, { status });
  const mount = () => {
    const client = createQueryClient();
    renderHook(() => useShellEvents(), { wrapper: ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider> });
  };
  const jobs = () => Object.fromEntries([...useTransfersStore.getState().jobs].map(([id, v]) => [id, v.status]));
  const listings = () => fake.calls.filter((c) => c.cmd === "list_transfers").map((c) => c.args);

  it("holds the finished and running jobs the back end lists, without counting them as completions", async () => {
    fake.handlers.transfer_summary = () => ({ ...emptySummary, running: 1, completed: 1, failed: 1 });
    fake.handlers.list_transfers = () => [view("r", "running"), view("c", "completed"), view("f", "failed")];
    mount();
    await act(async () => {});
    expect(listings()).toEqual([{ statuses: PRIMED_STATUSES, offset: 0, limit: 5000 }]);
    expect(PRIMED_STATUSES).not.toContain("queued");
    expect(jobs()).toEqual({ r: "running", c: "completed", f: "failed" });
    expect(useTransfersStore.getState().summary.completed).toBe(1);
    expect(useTransfersStore.getState().completions).toEqual([]);
  });

  it("keeps what events told while the listing was under way: newer views and removals", async () => {
    let answer: (views: TransferView[]) => void = () => {};
    fake.handlers.list_transfers = () => new Promise((r) => (answer = r));
    mount();
    await act(async () => {});
    act(() => fake.emit("ostrel://transfers", { changed: [view("x", "completed")], removed: ["gone"], summary: emptySummary, notices: [] }));
    await act(async () => answer([view("x", "running"), view("gone", "completed"), view("old", "completed")]));
    expect(jobs()).toEqual({ x: "completed", old: "completed" });
  });

  it("asks for the next page while a page comes back full", async () => {
    fake.handlers.list_transfers = (a) =>
      a.offset === 0 ? Array.from({ length: 5000 }, (_, i) => view(`a${i}`, "completed")) : [view("last", "failed")];
    mount();
    await waitFor(() => expect(useTransfersStore.getState().jobs.size).toBe(5001));
    expect(listings().map((a) => a.offset)).toEqual([0, 5000]);
  });
});

describe("menu commands", () => {
  const actions = () => createBrowserActions(createQueryClient());
  it.each([
    ["settings", () => expect(useUiStore.getState().dialog).toEqual({ type: "settings" })],
    ["new-connection", () => expect(useUiStore.getState().dialog).toEqual({ type: "profile" })],
    ["new-folder", () => expect(useUiStore.getState().dialog).toEqual({ type: "new-folder" })],
    ["import-profiles", () => expect(useUiStore.getState().dialog).toEqual({ type: "import" })],
    ["import-aws-cli", () => expect(useUiStore.getState().dialog).toEqual({ type: "aws-cli" })],
    ["export-profiles", () => expect(useUiStore.getState().dialog).toEqual({ type: "export" })],
    ["view-list", () => expect(useUiStore.getState().viewMode).toBe("list")],
    ["toggle-transfers", () => expect(useUiStore.getState().transferPanelOpen).toBe(false)],
    ["toggle-properties", () => expect(useUiStore.getState().propertiesOpen).toBe(true)],
    ["help-docs", () => expect(fake.calls).toEqual([{ cmd: "open_external", args: { target: "docs" } }])],
    ["help-issues", () => expect(fake.calls).toEqual([{ cmd: "open_external", args: { target: "contact" } }])],
  ])("%s", (id, check) => {
    runMenuCommand(id, actions());
    check();
  });

  it("find asks the toolbar to focus its filter", () => {
    const seen = vi.fn();
    window.addEventListener(FOCUS_FILTER_EVENT, seen);
    runMenuCommand("find", actions());
    window.removeEventListener(FOCUS_FILTER_EVENT, seen);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("go-back and go-forward walk the history", () => {
    useNavigationStore.getState().navigate({ profileId: "p", bucket: "b", prefix: "x/y/" });
    runMenuCommand("go-back", actions());
    expect(useNavigationStore.getState().location.prefix).toBe("x/");
    runMenuCommand("go-forward", actions());
    expect(useNavigationStore.getState().location.prefix).toBe("x/y/");
  });
});
