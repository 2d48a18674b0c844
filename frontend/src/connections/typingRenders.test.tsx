// What a typed key redraws: the field typed into, not the form's other fields.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import type { ComponentProps } from "react";

// Every text field drawn, counted by its placeholder (or its label when it has none).
const drawn = vi.hoisted(() => new Map<string, number>());
vi.mock("../components/ui/form", async (importOriginal) => {
  const real = await importOriginal<typeof import("../components/ui/form")>();
  return {
    ...real,
    Input: (props: ComponentProps<"input">) => {
      const name = String(props.placeholder ?? props["aria-label"] ?? props.type ?? "");
      drawn.set(name, (drawn.get(name) ?? 0) + 1);
      return real.Input(props);
    },
  };
});

// Every button drawn.
const buttons = vi.hoisted(() => ({ drawn: 0 }));
vi.mock("../components/ui/button", async (importOriginal) => {
  const real = await importOriginal<typeof import("../components/ui/button")>();
  return { ...real, Button: (props: ComponentProps<typeof real.Button>) => (buttons.drawn++, <real.Button {...props} />) };
});

import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { open } from "../test/dialog";
import { useNavigationStore, startLocation } from "../state/navigation";
import { useUiStore } from "../state/ui";
import { Toolbar } from "../toolbar/Toolbar";
import { ProfileEditorDialog } from "./ProfileEditorDialog";

beforeEach(() => {
  useNavigationStore.setState({ location: startLocation, back: [], forward: [] });
  useUiStore.setState({ filter: "", searchMode: false, searchScope: "folder" });
  installFakeBridge({
    list_profiles: () => ({
      profiles: [{ id: "p", name: "Prod", region: "eu-1", endpoint: null, auth: { type: "static" }, defaultBucket: null, defaultPrefix: null, groupId: null, color: null }],
      groups: [],
      activeIds: [],
    }),
    list_locations: () => ({ favorites: [], recents: [] }),
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
  drawn.clear();
});

// Types TEXT into FIELD one key at a time, each key handled on its own.
function typeKeys(field: HTMLElement, text: string) {
  let value = (field as HTMLInputElement).value;
  for (const ch of text) {
    value += ch;
    act(() => void fireEvent.change(field, { target: { value } }));
  }
}

describe("a key typed into the connection editor", () => {
  it("redraws no field, the one typed into included, while the form still checks what is typed", async () => {
    renderWithProviders(<ProfileEditorDialog request={open({ type: "profile" })} />);
    const name = screen.getByLabelText("Name") as HTMLInputElement;
    await waitFor(() => expect(screen.getByTestId("validation").textContent).toBe("Enter a name."));
    drawn.clear();
    typeKeys(name, "Archive");
    expect(name.value).toBe("Archive");
    expect([...drawn]).toEqual([]);
    // The form took the name: its next rule is shown.
    await waitFor(() => expect(screen.getByTestId("validation").textContent).toBe("Enter the access key ID and secret access key."));
  });

  it("shows what the form keeps of a text typed: only the digits of a duration", async () => {
    renderWithProviders(<ProfileEditorDialog request={open({ type: "profile" })} />);
    fireEvent.keyDown(screen.getByLabelText("Authentication"), { key: "Enter" });
    fireEvent.keyDown(await screen.findByRole("option", { name: "Assume role (STS)" }), { key: "Enter" });
    const duration = (await screen.findByLabelText("Duration (s)")) as HTMLInputElement;
    typeKeys(duration, "12x");
    expect(duration.value).toBe("12");
    typeKeys(duration, "0");
    expect(duration.value).toBe("120");
  });

  it("a value set by the form itself replaces what the field holds", async () => {
    renderWithProviders(<ProfileEditorDialog request={open({ type: "profile" })} />);
    const region = screen.getByLabelText("Region") as HTMLInputElement;
    typeKeys(region, "-x");
    expect(region.value).toBe("us-east-1-x");
    // A preset fills the endpoint and the region.
    fireEvent.keyDown(screen.getByLabelText("Service"), { key: "Enter" });
    fireEvent.keyDown(await screen.findByRole("option", { name: "Cloudflare R2" }), { key: "Enter" });
    await waitFor(() => expect((screen.getByLabelText("Region") as HTMLInputElement).value).toBe("auto"));
  });
});

describe("a key typed into the filter", () => {
  it("redraws nothing, the filter included, and the store takes every key", async () => {
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" } });
    renderWithProviders(<Toolbar />);
    const field = (await screen.findByRole("textbox", { name: "Filter items in this folder" })) as HTMLInputElement;
    // The first key enables the search button; the next ones change nothing but the filter.
    typeKeys(field, "l");
    expect(screen.getByRole("button", { name: "Search entire bucket from this folder" }).hasAttribute("disabled")).toBe(false);
    drawn.clear();
    buttons.drawn = 0;
    typeKeys(field, "ogs");
    expect(field.value).toBe("logs");
    expect(useUiStore.getState().filter).toBe("logs");
    expect([...drawn.keys()]).toEqual([]);
    expect(buttons.drawn).toBe(0);
  });

  it("shows a filter set from elsewhere: cleared by its button, then by a new place", async () => {
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" } });
    renderWithProviders(<Toolbar />);
    const field = (await screen.findByRole("textbox", { name: "Filter items in this folder" })) as HTMLInputElement;
    typeKeys(field, "logs");
    fireEvent.click(screen.getByRole("button", { name: "Clear filter" }));
    expect(field.value).toBe("");
    expect(screen.queryByRole("button", { name: "Clear filter" })).toBeNull();
    typeKeys(field, "tmp");
    act(() => useUiStore.getState().setFilter(""));
    expect(field.value).toBe("");
  });
});
