// What a finished transfer redraws: not the window's frame (sidebar, toolbar, the open dialog).
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";

const drawn = vi.hoisted(() => ({ sidebar: 0, toolbar: 0 }));
vi.mock("../sidebar/Sidebar", async (importOriginal) => {
  const real = await importOriginal<typeof import("../sidebar/Sidebar")>();
  return { ...real, Sidebar: () => (drawn.sidebar++, <real.Sidebar />) };
});
vi.mock("../toolbar/Toolbar", async (importOriginal) => {
  const real = await importOriginal<typeof import("../toolbar/Toolbar")>();
  return { ...real, Toolbar: () => (drawn.toolbar++, <real.Toolbar />) };
});

import { App } from "./App";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { useNavigationStore, startLocation } from "../state/navigation";
import { emptySummary, useTransfersStore } from "../state/transfers";
import { useUiStore } from "../state/ui";

beforeEach(() => {
  useUiStore.setState({ dialog: null, dialogBusy: false, prompt: null, dropTarget: null });
  useNavigationStore.setState({ location: startLocation, back: [], forward: [] });
  useTransfersStore.setState({ jobs: new Map(), summary: emptySummary, completions: [] });
  installFakeBridge({
    list_profiles: () => ({ profiles: [], groups: [], activeIds: [] }),
    list_locations: () => ({ favorites: [], recents: [] }),
    get_settings: () => ({ theme: "dark" }),
    transfer_summary: () => emptySummary,
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

it("finished uploads redraw neither the sidebar nor the toolbar", async () => {
  render(<App />);
  await screen.findByRole("toolbar", { name: "Toolbar" });
  await act(async () => {});
  drawn.sidebar = drawn.toolbar = 0;
  for (let i = 1; i <= 5; i++) {
    act(() =>
      useTransfersStore.setState((s) => ({ completions: [...s.completions, { profileId: "p", bucket: "b", at: i }] })),
    );
  }
  expect(drawn).toEqual({ sidebar: 0, toolbar: 0 });
});
