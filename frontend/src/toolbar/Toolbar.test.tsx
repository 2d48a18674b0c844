import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { Toolbar, crumbShrink, splitSegments } from "./Toolbar";
import { breadcrumbSegments } from "../lib/format";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { useNavigationStore, startLocation } from "../state/navigation";
import { useUiStore } from "../state/ui";

let fake: FakeBridge;
beforeEach(() => {
  useNavigationStore.setState({ location: startLocation, back: [], forward: [] });
  useUiStore.setState({ filter: "", searchMode: false, searchScope: "folder" });
  fake = installFakeBridge({
    list_profiles: () => ({
      profiles: [{ id: "p", name: "Prod", region: "eu-1", endpoint: null, auth: { type: "static" }, defaultBucket: null, defaultPrefix: null, groupId: null, color: null }],
      groups: [],
      activeIds: [],
    }),
    list_locations: () => ({ favorites: [{ id: "f", profileId: "p", bucket: "b", prefix: "x/", label: null }], recents: [] }),
    add_favorite: () => ({}),
    remove_favorite: () => null,
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe("splitSegments", () => {
  it.each([
    ["a/b/c/d/", [], ["a", "b", "c", "d"]],
    ["a/b/c/d/e/f/", ["a", "b", "c"], ["d", "e", "f"]],
  ])("%s", (prefix, hidden, shown) => {
    const r = splitSegments(breadcrumbSegments(prefix));
    expect(r.hidden.map((s) => s.label)).toEqual(hidden);
    expect(r.shown.map((s) => s.label)).toEqual(shown);
  });

  it.each<[string, number, string[], string[]]>([
    ["a/b/c/", 1, ["a"], ["b", "c"]],
    ["a/b/c/", 5, ["a", "b"], ["c"]],
    ["a/b/c/d/e/f/", 1, ["a", "b", "c", "d"], ["e", "f"]],
    ["a/", 3, [], ["a"]],
    ["", 2, [], []],
  ])("%s folding %i more in a narrow toolbar", (prefix, more, hidden, shown) => {
    const r = splitSegments(breadcrumbSegments(prefix), more);
    expect(r.hidden.map((s) => s.label)).toEqual(hidden);
    expect(r.shown.map((s) => s.label)).toEqual(shown);
  });

  it("squeezes the connection first, then the bucket, then the folders in order, the current one last", () => {
    const factors = [0, 1, 2, 3, 4].map((i) => crumbShrink(i, 5));
    expect([...factors].sort((a, b) => b - a)).toEqual(factors);
    expect(new Set(factors).size).toBe(5);
    expect(factors[4]).toBe(1);
  });
});

describe("Toolbar", () => {
  it("shows the product name without a connection, and no object actions", () => {
    renderWithProviders(<Toolbar />);
    expect(within(screen.getByRole("navigation", { name: "Breadcrumb" })).getByText("Ostrel")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Refresh" })).toBeNull();
  });

  it("the filter's Enter turns search on only with a bucket open; Escape clears both", async () => {
    useNavigationStore.setState({ location: { profileId: "p", bucket: null, prefix: "" } });
    renderWithProviders(<Toolbar />);
    const field = await screen.findByRole("textbox", { name: "Filter buckets" });
    fireEvent.change(field, { target: { value: "logs" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(useUiStore.getState()).toMatchObject({ filter: "logs", searchMode: false });
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" } });
    const inBucket = await screen.findByRole("textbox", { name: "Filter items in this folder" });
    fireEvent.keyDown(inBucket, { key: "Enter" });
    expect(useUiStore.getState().searchMode).toBe(true);
    expect(screen.getByRole("button", { name: "Back to folder" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.keyDown(inBucket, { key: "Escape" });
    expect(useUiStore.getState()).toMatchObject({ filter: "", searchMode: false });
  });

  it.each(["folder", "bucket"] as const)("the filter's Enter over a search of the %s keeps that scope", async (scope) => {
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "logs/" } });
    useUiStore.setState({ filter: "needle", searchMode: true, searchScope: scope });
    renderWithProviders(<Toolbar />);
    fireEvent.keyDown(await screen.findByRole("textbox", { name: "Filter items in this folder" }), { key: "Enter" });
    expect(useUiStore.getState()).toMatchObject({ searchMode: true, searchScope: scope });
  });

  it("the star removes the exact favorite and refreshes the saved places", async () => {
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "x/" } });
    renderWithProviders(<Toolbar />);
    const star = await screen.findByRole("button", { name: "Remove from favorites" });
    fireEvent.click(star);
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === "list_locations")).toHaveLength(2));
    expect(fake.calls.find((c) => c.cmd === "remove_favorite")!.args).toEqual({ id: "f" });
  });

  it("folds a deep path behind a menu button", async () => {
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "a/b/c/d/e/f/" } });
    renderWithProviders(<Toolbar />);
    const crumbs = screen.getByRole("navigation", { name: "Breadcrumb" });
    expect(await within(crumbs).findByRole("button", { name: "Show hidden path segments" })).toBeTruthy();
    expect(within(crumbs).queryByText("a")).toBeNull();
    fireEvent.click(within(crumbs).getByText("e"));
    expect(useNavigationStore.getState().location.prefix).toBe("a/b/c/d/e/");
  });
});
