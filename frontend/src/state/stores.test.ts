import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import { createElement, type ReactNode } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { setProgressInterval, useTransfersStore, emptySummary } from "./transfers";
import { useNavigationStore, startLocation } from "./navigation";
import { useUiStore } from "./ui";
import { COMPLETION_QUIET_MS, COMPLETION_REFRESH_GAP_MS, createQueryClient, useCompletionRefresh, useUpdateSettings } from "./queries";
import { queryKeys } from "./queryKeys";
import { resolveTheme } from "./theme";
import type { TransferView } from "../lib/types";
import { installFakeBridge } from "../test/fakeBridge";
import { transferView } from "../test/transferView";

const view = (id: string, status: TransferView["status"], kind: TransferView["kind"] = "upload", bucket = "a", destination = ""): TransferView =>
  transferView(id, { status, kind, bucket, destination });
const event = (changed: TransferView[], removed: string[] = []) => ({ changed, removed, summary: emptySummary });

beforeEach(() => {
  // Every event drawn as it comes (the pace of drawing has its own tests).
  setProgressInterval(0);
  useTransfersStore.setState({ jobs: new Map(), summary: emptySummary, completions: [] });
  useNavigationStore.setState({ location: startLocation, back: [], forward: [] });
  useUiStore.setState({ dialog: null, dialogBusy: false, prompt: null });
});

describe("transfersStore.apply", () => {
  const apply = useTransfersStore.getState().apply;
  const buckets = () => useTransfersStore.getState().completions.map((c) => c.bucket);

  it.each([
    ["an upload that completes", [view("1", "running")], [view("1", "completed")], ["a"]],
    ["a failure counts as a finished write", [], [view("1", "failed")], ["a"]],
    ["a repeated completed view", [view("1", "completed")], [view("1", "completed")], ["a"]],
    ["a download", [], [view("1", "completed", "download")], []],
    ["a move to another bucket", [], [view("1", "completed", "move", "a", "b/photos/x.jpg")], ["a", "b"]],
    ["a copy within the bucket", [], [view("1", "completed", "copy", "a", "a/x")], ["a"]],
    ["a copy with an empty destination", [], [view("1", "completed", "copy", "a", "")], ["a"]],
  ])("%s", (_n, before, after, want) => {
    if (before.length) apply(event(before));
    apply(event(after));
    expect(buckets()).toEqual(want);
  });

  it("keeps the last 50 completions and the same list when nothing finished", () => {
    apply(event(Array.from({ length: 60 }, (_, i) => view(String(i), "completed", "upload", `b${i}`))));
    const list = useTransfersStore.getState().completions;
    expect(list).toHaveLength(50);
    expect(list[0].bucket).toBe("b10");
    apply(event([view("x", "running")]));
    expect(useTransfersStore.getState().completions).toBe(list);
  });

  it("removes ids and ignores unknown ones", () => {
    apply(event([view("1", "running"), view("2", "queued")]));
    apply(event([], ["1", "nope"]));
    expect([...useTransfersStore.getState().jobs.keys()]).toEqual(["2"]);
  });
});

describe("navigationStore", () => {
  const nav = () => useNavigationStore.getState();
  const at = (bucket: string | null, prefix = "") => ({ profileId: "p", bucket, prefix });

  it("keeps the start screen and repeated places out of the history", () => {
    nav().navigate(at(null));
    nav().navigate(at(null));
    expect(nav().back).toEqual([]);
    nav().navigate(at("b"));
    expect(nav().back).toEqual([at(null)]);
  });

  it("caps the history at 100 and moves back and forward", () => {
    for (let i = 0; i < 150; i++) nav().navigate(at("b", `${i}/`));
    expect(nav().back).toHaveLength(100);
    nav().goBack();
    expect(nav().location).toEqual(at("b", "148/"));
    expect(nav().forward).toEqual([at("b", "149/")]);
    nav().goForward();
    expect(nav().location).toEqual(at("b", "149/"));
    expect(nav().back).toHaveLength(100);
    nav().navigate(at("c"));
    expect(nav().forward).toEqual([]);
  });

  it.each([
    [at("b", "photos/2024/"), at("b", "photos/")],
    [at("b"), at(null)],
    [at(null), at(null)],
  ])("goUp from %j", (from, to) => {
    useNavigationStore.setState({ location: from });
    nav().goUp();
    expect(nav().location).toEqual(to);
  });

  it("forgetProfile drops its places and leaves it", () => {
    nav().navigate(at("b"));
    nav().navigate({ profileId: "q", bucket: "x", prefix: "" });
    nav().navigate(at("c"));
    nav().forgetProfile("p");
    expect(nav().location).toEqual(startLocation);
    expect(nav().back).toEqual([{ profileId: "q", bucket: "x", prefix: "" }]);
  });
});

describe("uiStore", () => {
  const ui = () => useUiStore.getState();

  it.each([
    ["setTransferPanelHeight", 50, "transferPanelHeight", 120],
    ["setTransferPanelHeight", 900, "transferPanelHeight", 600],
    ["setSidebarWidth", 1000, "sidebarWidth", 480],
    ["setSidebarWidth", 10, "sidebarWidth", 180],
  ] as const)("%s(%d) stores %s %d", (op, px, field, want) => {
    ui()[op](px);
    expect(ui()[field]).toBe(want);
  });

  it("a second prompt answers the first with null", async () => {
    const first = ui().ask({ title: "1", description: "", options: [] });
    const second = ui().ask({ title: "2", description: "", options: [{ value: "ok", label: "OK" }] });
    await expect(first).resolves.toBeNull();
    expect(ui().prompt?.title).toBe("2");
    ui().answer("ok");
    await expect(second).resolves.toBe("ok");
    expect(ui().prompt).toBeNull();
  });

  it("a busy dialog is replaced only by the quit confirmation", () => {
    ui().openDialog({ type: "create-bucket" });
    ui().setDialogBusy(true);
    expect(ui().openDialog({ type: "settings" })).toBe(false);
    expect(ui().dialog?.type).toBe("create-bucket");
    expect(ui().openDialog({ type: "quit", active: 2 })).toBe(true);
    expect(ui()).toMatchObject({ dialog: { type: "quit" }, dialogBusy: false });
  });

  it("a drop never replaces an open dialog and a late close spares the replacement", () => {
    const first = { type: "new-folder" as const };
    ui().openDialog(first);
    expect(ui().openDialogIfFree({ type: "upload-confirm", paths: ["/x"], bucket: "b", prefix: "" })).toBe(false);
    ui().openDialog({ type: "settings" });
    ui().closeDialog(first);
    expect(ui().dialog?.type).toBe("settings");
    ui().closeDialog();
    expect(ui().openDialogIfFree({ type: "open-bucket" })).toBe(true);
  });
});

describe("resolveTheme", () => {
  it.each([
    ["light", true, "light"],
    ["dark", false, "dark"],
    ["system", true, "dark"],
    ["system", false, "light"],
    [undefined, true, "dark"],
  ] as const)("%s with a dark desktop %s is %s", (pref, dark, want) => expect(resolveTheme(pref, dark)).toBe(want));
});

describe("cache rules", () => {
  const wrapperFor = (qc = createQueryClient()) => ({
    qc,
    wrapper: ({ children }: { children: ReactNode }) => createElement(QueryClientProvider, { client: qc }, children),
  });
  // The completion refresh mounted over a fresh client, with its invalidations watched.
  const mountRefresh = () => {
    const { qc, wrapper } = wrapperFor();
    const spy = vi.spyOn(qc, "invalidateQueries");
    renderHook(() => useCompletionRefresh(), { wrapper });
    return { spy, apply: useTransfersStore.getState().apply };
  };

  it("refreshes each finished bucket once after a quiet spell", () => {
    vi.useFakeTimers();
    try {
      const { spy, apply } = mountRefresh();
      act(() => apply(event([view("1", "completed"), view("2", "completed")])));
      act(() => void vi.advanceTimersByTime(300));
      act(() => apply(event([view("3", "completed", "upload", "b")])));
      act(() => void vi.advanceTimersByTime(399));
      expect(spy).not.toHaveBeenCalled();
      act(() => void vi.advanceTimersByTime(1));
      expect(spy.mock.calls.map((c) => c[0]!.queryKey)).toEqual([queryKeys.bucketObjects("p", "a"), queryKeys.bucketObjects("p", "b")]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("refreshes a listing at most once in the gap while finished writes keep coming, and loses none", () => {
    vi.useFakeTimers();
    try {
      const { spy, apply } = mountRefresh();
      const refreshed = () => spy.mock.calls.map((c) => c[0]!.queryKey);
      act(() => apply(event([view("1", "completed")])));
      act(() => void vi.advanceTimersByTime(COMPLETION_QUIET_MS));
      expect(refreshed()).toEqual([queryKeys.bucketObjects("p", "a")]);
      act(() => apply(event([view("2", "completed", "upload", "b")])));
      act(() => void vi.advanceTimersByTime(COMPLETION_QUIET_MS));
      expect(refreshed()).toHaveLength(1);
      act(() => void vi.advanceTimersByTime(COMPLETION_REFRESH_GAP_MS - COMPLETION_QUIET_MS - 1));
      expect(refreshed()).toHaveLength(1);
      act(() => void vi.advanceTimersByTime(1));
      expect(refreshed().slice(1)).toContainEqual(queryKeys.bucketObjects("p", "b"));
    } finally {
      vi.useRealTimers();
    }
  });

  it("a failed settings save puts the earlier settings back", async () => {
    installFakeBridge({
      update_settings: () => {
        throw { code: "io", message: "Disk full.", retryable: false };
      },
    });
    const { qc, wrapper } = wrapperFor();
    qc.setQueryData(queryKeys.settings(), { theme: "light" });
    const { result } = renderHook(() => useUpdateSettings(), { wrapper });
    act(() => result.current.mutate({ theme: "dark" }));
    await waitFor(() => expect(result.current.isError).toBe(true));
    expect(qc.getQueryData(queryKeys.settings())).toEqual({ theme: "light" });
  });
});
