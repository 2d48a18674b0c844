import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, renderHook } from "@testing-library/react";

const sonner = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock("sonner", () => ({ toast: sonner, Toaster: () => null }));

import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { createQueryClient } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import { startLocation, useNavigationStore } from "../state/navigation";
import { useUiStore } from "../state/ui";
import { startupPlace, useSessionPersistence, UPDATE_CHECK_DELAY_MS, VIEW_SAVE_QUIET_MS, VISIT_QUIET_MS } from "./useSessionPersistence";

const profiles = [
  { id: "a", defaultBucket: "photos", defaultPrefix: "2024" },
  { id: "b", defaultBucket: null, defaultPrefix: null },
];

describe("startupPlace", () => {
  it.each([
    ["last place restored", { startup: "restore-last-location", lastLocation: { profileId: "b", bucket: "x", prefix: "y/" }, defaultProfileId: "a" }, { profileId: "b", bucket: "x", prefix: "y/" }],
    ["last place with an empty bucket is the bucket list", { startup: "restore-last-location", lastLocation: { profileId: "b", bucket: "", prefix: "" } }, { profileId: "b", bucket: null, prefix: "" }],
    ["last place of a deleted connection opens the default", { startup: "restore-last-location", lastLocation: { profileId: "gone", bucket: "x", prefix: "" }, defaultProfileId: "a" }, { profileId: "a", bucket: "photos", prefix: "2024/" }],
    ["default connection without a bucket opens its bucket list", { startup: "open-default-profile", defaultProfileId: "b" }, { profileId: "b", bucket: null, prefix: "" }],
    ["start screen asked for", { startup: "show-welcome", defaultProfileId: "a", lastLocation: { profileId: "a", bucket: "x", prefix: "" } }, null],
    ["no default connection", { startup: "open-default-profile", defaultProfileId: "gone" }, null],
  ])("%s", (_n, settings, place) => expect(startupPlace(settings, profiles)).toEqual(place));
});

describe("useSessionPersistence", () => {
  let fake: FakeBridge;
  const settings = { theme: "system", startup: "open-default-profile", defaultProfileId: "a", ui: { viewMode: "grid", transferPanelOpen: false, sidebarWidth: 300, showCheckboxes: true }, updates: { autoCheck: true } };
  const mount = () => {
    const client = createQueryClient();
    client.setQueryData(queryKeys.settings(), settings);
    client.setQueryData(queryKeys.profiles(), { profiles, groups: [], activeIds: [] });
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    renderHook(() => useSessionPersistence(), { wrapper });
    return client;
  };
  beforeEach(() => {
    vi.useFakeTimers();
    vi.clearAllMocks();
    useNavigationStore.setState({ location: startLocation, back: [], forward: [] });
    useUiStore.setState({ viewMode: "list", transferPanelOpen: true, sidebarWidth: 248, filter: "", searchMode: false, dialog: null });
    fake = installFakeBridge({
      update_settings: (a) => a.settings,
      record_visit: () => null,
      list_locations: () => ({ favorites: [], recents: [] }),
      check_for_update: () => ({ version: "9.9.9" }),
    });
  });
  afterEach(() => {
    cleanup();
    removeFakeBridge();
    vi.useRealTimers();
  });
  const settle = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

  it("restores view settings and the start-up place without saving them back", async () => {
    mount();
    await settle(0);
    expect(useUiStore.getState()).toMatchObject({ viewMode: "grid", transferPanelOpen: false, sidebarWidth: 300 });
    expect(useNavigationStore.getState().location).toEqual({ profileId: "a", bucket: "photos", prefix: "2024/" });
    await settle(VIEW_SAVE_QUIET_MS * 2);
    expect(fake.calls.filter((c) => c.cmd === "update_settings")).toHaveLength(0);
  });

  it("a continuous sidebar drag saves once after it ends, keeping the other view settings", async () => {
    mount();
    await settle(0);
    for (let w = 300; w < 400; w += 10) {
      act(() => useUiStore.getState().setSidebarWidth(w));
      await settle(200);
    }
    expect(fake.calls.filter((c) => c.cmd === "update_settings")).toHaveLength(0);
    await settle(VIEW_SAVE_QUIET_MS);
    const saves = fake.calls.filter((c) => c.cmd === "update_settings");
    expect(saves).toHaveLength(1);
    expect(saves[0].args.settings).toMatchObject({ theme: "system", ui: { viewMode: "grid", transferPanelOpen: false, sidebarWidth: 390, showCheckboxes: true } });
  });

  it("moving between folders quickly records only the last one and resets filter and search", async () => {
    mount();
    await settle(0);
    act(() => useUiStore.setState({ filter: "abc", searchMode: true }));
    for (const prefix of ["a/", "a/b/", "a/b/c/"]) {
      act(() => useNavigationStore.getState().navigate({ profileId: "a", bucket: "photos", prefix }));
      await settle(100);
    }
    expect(useUiStore.getState()).toMatchObject({ filter: "", searchMode: false });
    await settle(VISIT_QUIET_MS);
    expect(fake.calls.filter((c) => c.cmd === "record_visit").map((c) => c.args.location)).toEqual([
      { profileId: "a", bucket: "photos", prefix: "a/b/c/" },
    ]);
  });

  it.each([
    ["a bucket that does not exist, found at once", 100, { code: "no_such_bucket", message: "The bucket does not exist." }, false],
    ["a bucket that does not exist, found after the quiet spell", 2000, { code: "no_such_bucket", message: "The bucket does not exist." }, false],
    ["a bucket whose listing is denied", 2000, { code: "access_denied", message: "Access denied." }, true],
    ["a bucket listed after the quiet spell", 2000, null, true],
  ])("a visit of %s is recorded: %s", async (_, ms, error, recorded) => {
    const client = mount();
    await settle(0);
    act(() => useNavigationStore.getState().navigate({ profileId: "a", bucket: "typo", prefix: "" }));
    void client.prefetchInfiniteQuery({
      queryKey: queryKeys.objects("a", "typo", ""),
      queryFn: () => new Promise((resolve, reject) => setTimeout(() => (error ? reject(error) : resolve({ folders: [], objects: [], nextToken: null })), ms)),
      initialPageParam: null,
      getNextPageParam: () => undefined,
      retry: false,
    });
    await settle(VISIT_QUIET_MS + 2000);
    expect(fake.calls.some((c) => c.cmd === "record_visit")).toBe(recorded);
  });

  it("a view settings save after a visit keeps the visited place as the last one", async () => {
    mount();
    await settle(0);
    act(() => useNavigationStore.getState().navigate({ profileId: "a", bucket: "photos", prefix: "x/" }));
    await settle(VISIT_QUIET_MS);
    act(() => useUiStore.getState().setViewMode("list"));
    await settle(VIEW_SAVE_QUIET_MS);
    const save = fake.calls.find((c) => c.cmd === "update_settings")!;
    expect(save.args.settings).toMatchObject({ lastLocation: { profileId: "a", bucket: "photos", prefix: "x/" }, ui: { viewMode: "list" } });
  });

  it("checks for an update 4 s after start and offers to view it", async () => {
    mount();
    await settle(UPDATE_CHECK_DELAY_MS - 100);
    expect(fake.calls.some((c) => c.cmd === "check_for_update")).toBe(false);
    await settle(200);
    expect(fake.calls.filter((c) => c.cmd === "check_for_update")).toHaveLength(1);
    expect(sonner.info).toHaveBeenCalledWith("Ostrel 9.9.9 is available", expect.objectContaining({ duration: 15_000 }));
    act(() => sonner.info.mock.calls[0][1].action.onClick());
    expect(useUiStore.getState().dialog).toEqual({ type: "update", info: { version: "9.9.9" } });
  });
});
