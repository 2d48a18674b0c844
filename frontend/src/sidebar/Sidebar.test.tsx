import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { Sidebar } from "./Sidebar";
import { badgeColor, defaultPlace, endpointHost, profileSubtitle } from "./profiles";
import { reorderedIds } from "./useSidebarCommands";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { useNavigationStore, startLocation } from "../state/navigation";
import type { Profile, TransferSummary } from "../lib/types";
import { emptySummary, useTransfersStore } from "../state/transfers";
import { useUiStore } from "../state/ui";

const profile = (id: string, name: string, extra: Partial<Profile> = {}): Profile => ({
  id,
  name,
  region: "eu-1",
  endpoint: null,
  auth: { type: "static" },
  defaultBucket: null,
  defaultPrefix: null,
  groupId: null,
  color: "blue",
  ...extra,
});

let fake: FakeBridge;
beforeEach(() => {
  useNavigationStore.setState({ location: startLocation, back: [], forward: [] });
  fake = installFakeBridge({
    list_profiles: () => ({
      profiles: [
        profile("p1", "Alpha", { isDefault: true }),
        profile("p2", "Beta", { groupId: "g1", defaultBucket: "photos", defaultPrefix: "2024/" }),
        profile("p3", "Gamma", { groupId: "gone" }),
      ],
      groups: [{ id: "g1", name: "Work", collapsed: false }],
      activeIds: ["p2"],
    }),
    list_locations: () => ({
      favorites: [
        { id: "f1", profileId: "p1", bucket: "docs", prefix: "reports/q1/", label: null },
        { id: "f2", profileId: "deleted", bucket: "x", prefix: "", label: "Lost" },
      ],
      recents: [
        { profileId: "p1", bucket: "", prefix: "" },
        { profileId: "deleted", bucket: "y", prefix: "" },
        { profileId: "p2", bucket: "media", prefix: "a/" },
      ],
    }),
    reorder_profiles: () => null,
    save_group: () => ({ id: "g1", name: "Work", collapsed: true }),
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe("Sidebar", () => {
  it("lists ungrouped connections, then groups, and skips places of deleted connections", async () => {
    renderWithProviders(<Sidebar />);
    const nav = screen.getByRole("navigation", { name: "Sidebar" });
    await waitFor(() => expect(within(nav).getByText("Alpha")).toBeTruthy());
    const labels = within(nav)
      .getAllByRole("button")
      .map((b) => b.textContent);
    const order = ["Alpha", "Gamma", "Work", "Beta"].map((n) => labels.findIndex((t) => t?.includes(n)));
    expect(order).toEqual([...order].sort((a, b) => a - b));
    expect(within(nav).getByText("q1")).toBeTruthy();
    expect(within(nav).queryByText("Lost")).toBeNull();
    expect(within(nav).getByText("media")).toBeTruthy();
    expect(within(nav).queryByText("y")).toBeNull();
    expect(within(nav).getByLabelText("Default connection")).toBeTruthy();
    expect(within(nav).getAllByLabelText("Connected")).toHaveLength(1);
  });

  it("the connections menu leads to Settings and shows its shortcut", async () => {
    useUiStore.setState({ dialog: null, dialogBusy: false });
    renderWithProviders(<Sidebar />);
    const add = await screen.findByRole("button", { name: "Add connection" });
    fireEvent.pointerDown(add, { button: 0, ctrlKey: false });
    const item = await screen.findByRole("menuitem", { name: /^Settings…/ });
    expect(item.textContent).toContain("Ctrl+,");
    fireEvent.click(item);
    expect(useUiStore.getState().dialog).toEqual({ type: "settings" });
  });

  it("a recent visit of a bucket list is not listed", async () => {
    renderWithProviders(<Sidebar />);
    await screen.findByText("media");
    const recent = screen.getByText("Recent").closest("section")!;
    expect(within(recent).getAllByRole("button").filter((b) => b.getAttribute("aria-expanded") === null)).toHaveLength(1);
  });

  it("the recent buckets keep their order while the pointer is over them and take the new one once it leaves", async () => {
    const order = (names: string[]) => () => ({ favorites: [], recents: names.map((bucket) => ({ profileId: "p1", bucket, prefix: "" })) });
    fake.handlers.list_locations = order(["one", "two", "three"]);
    const { client } = renderWithProviders(<Sidebar />);
    await screen.findByText("three");
    const recent = screen.getByText("Recent").closest("section")!;
    const shown = () => within(recent).getAllByRole("button").filter((b) => b.getAttribute("aria-expanded") === null).map((b) => b.textContent);
    fireEvent.pointerEnter(recent);
    fireEvent.click(within(recent).getByText("three"));
    fake.handlers.list_locations = order(["three", "one", "two"]);
    await act(() => client.invalidateQueries());
    expect(shown()).toEqual([expect.stringContaining("one"), expect.stringContaining("two"), expect.stringContaining("three")]);
    fireEvent.pointerLeave(recent);
    expect(shown()).toEqual([expect.stringContaining("three"), expect.stringContaining("one"), expect.stringContaining("two")]);
  });

  it.each([
    ["the bucket list could not reach the server", [["buckets", { code: "network" }]], "Server not reachable"],
    ["a folder's listing timed out", [["objects", { code: "timeout" }]], "Server not reachable"],
    ["a listing was denied: the server answered", [["buckets", { code: "access_denied" }]], "Connected"],
    ["a failure followed by an answer", [["buckets", { code: "network" }], ["objects", null]], "Connected"],
  ])("the connected mark when %s", async (_, results, mark) => {
    const { client } = renderWithProviders(<Sidebar />);
    await screen.findByLabelText("Connected");
    for (const [kind, error] of results as [string, object | null][]) {
      await act(() =>
        client
          .fetchQuery({ queryKey: kind === "buckets" ? ["buckets", "p2"] : ["objects", "p2", "b", ""], queryFn: () => (error ? Promise.reject(error) : Promise.resolve([])), retry: false })
          .catch(() => {}),
      );
      await new Promise((r) => setTimeout(r, 2));
    }
    const beta = screen.getByRole("button", { name: /^Beta/ });
    expect(within(beta).getByRole("img", { name: mark })).toBeTruthy();
  });

  it("a click connects at the default bucket and prefix and marks the connection active", async () => {
    renderWithProviders(<Sidebar />);
    const beta = await screen.findByRole("button", { name: /^Beta/ });
    fireEvent.click(beta);
    expect(useNavigationStore.getState().location).toEqual({ profileId: "p2", bucket: "photos", prefix: "2024/" });
    await waitFor(() => expect(beta.getAttribute("aria-current")).toBe("page"));
    expect(screen.getByText("Quick Access")).toBeTruthy();
    expect(screen.getByText("2024/")).toBeTruthy();
  });

  it("a default prefix typed without its slash opens the same folder from the connection row and Quick Access", async () => {
    fake.handlers.list_profiles = () => ({
      profiles: [profile("p4", "Team", { defaultBucket: "shared", defaultPrefix: "team" })],
      groups: [],
      activeIds: [],
    });
    renderWithProviders(<Sidebar />);
    fireEvent.click(await screen.findByRole("button", { name: /^Team/ }));
    expect(useNavigationStore.getState().location).toEqual({ profileId: "p4", bucket: "shared", prefix: "team/" });
    const quick = (await screen.findByText("Quick Access")).closest("section")!;
    const place = within(quick).getByRole("button", { name: /^shared/ });
    await waitFor(() => expect(place.getAttribute("aria-current")).toBe("page"));
    act(() => useNavigationStore.getState().navigate({ profileId: "p4", bucket: null, prefix: "" }));
    fireEvent.click(place);
    expect(useNavigationStore.getState().location).toEqual({ profileId: "p4", bucket: "shared", prefix: "team/" });
  });

  it("folding a group sends the opposite state and refreshes the list", async () => {
    renderWithProviders(<Sidebar />);
    fireEvent.click(await screen.findByText("Work"));
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === "list_profiles")).toHaveLength(2));
    expect(fake.calls.find((c) => c.cmd === "save_group")!.args).toEqual({ group: { id: "g1", name: "Work", collapsed: true } });
  });

  it("the backdrop blur is drawn only while the window is focused and no transfer is pending", () => {
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    try {
      renderWithProviders(<Sidebar />);
      const blurred = () => screen.getByRole("navigation", { name: "Sidebar" }).className.includes("backdrop-blur");
      const cases: [string, boolean, Partial<TransferSummary>, boolean][] = [
        ["focused, idle", true, {}, true],
        ["focused, an upload running", true, { running: 1 }, false],
        ["focused, transfers queued", true, { queued: 3 }, false],
        ["focused, a folder being planned", true, { planning: 1 }, false],
        ["not focused, idle", false, {}, false],
        ["focused again, finished transfers only", true, { completed: 2, failed: 1 }, true],
      ];
      for (const [what, hasFocus, summary, expected] of cases) {
        focused.mockReturnValue(hasFocus);
        act(() => {
          useTransfersStore.setState({ summary: { ...emptySummary, ...summary } });
          window.dispatchEvent(new Event(hasFocus ? "focus" : "blur"));
        });
        expect(blurred(), what).toBe(expected);
      }
    } finally {
      useTransfersStore.setState({ summary: emptySummary });
      focused.mockRestore();
    }
  });
});

describe("connection helpers", () => {
  it.each([
    [{ endpoint: "http://host:9000/", region: "eu-1", auth: { type: "static" as const } }, "host:9000 · eu-1"],
    [{ endpoint: "http://host:9000", region: null, auth: { type: "static" as const } }, "host:9000"],
    [{ endpoint: "not a url", region: null, auth: { type: "static" as const } }, "not a url"],
    [{ endpoint: null, region: null, auth: { type: "aws-cli-profile" as const, profileName: "dev" } }, "dev · region from AWS config"],
    [{ endpoint: null, region: "us-east-1", auth: { type: "sso" as const, profileName: "corp" } }, "corp · us-east-1"],
    [{ endpoint: null, region: null, auth: { type: "environment" as const } }, "region from AWS config"],
  ])("profileSubtitle(%j)", (p, want) => expect(profileSubtitle(p)).toBe(want));

  it.each([
    [{ color: "magenta", endpoint: "http://x" }, "slate"],
    [{ color: "magenta", endpoint: null }, "amber"],
    [{ color: null, endpoint: null }, "amber"],
    [{ color: "teal", endpoint: null }, "teal"],
  ])("badgeColor(%j)", (p, want) => expect(badgeColor(p)).toBe(want));

  it.each([
    [{ id: "a", defaultBucket: "b", defaultPrefix: "team" }, { profileId: "a", bucket: "b", prefix: "team/" }],
    [{ id: "a", defaultBucket: "b", defaultPrefix: "team/" }, { profileId: "a", bucket: "b", prefix: "team/" }],
    [{ id: "a", defaultBucket: "b", defaultPrefix: null }, { profileId: "a", bucket: "b", prefix: "" }],
    [{ id: "a", defaultBucket: null, defaultPrefix: "team" }, { profileId: "a", bucket: null, prefix: "" }],
  ])("defaultPlace(%j)", (p, want) => expect(defaultPlace(p)).toEqual(want));

  it("endpointHost of nothing is nothing", () => expect(endpointHost("")).toBeUndefined());

  it.each([
    [["a", "b", "c"], "a", -1, null],
    [["a", "b", "c"], "c", 1, null],
    [["a", "b", "c"], "b", -1, ["b", "a", "c"]],
    [["a", "b", "c"], "b", 1, ["a", "c", "b"]],
  ] as const)("reorderedIds(%j, %s, %d)", (ids, id, step, want) => expect(reorderedIds([...ids], id, step)).toEqual(want));
});
