import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, screen } from "@testing-library/react";
import { DialogHost } from "./DialogHost";
import { loadLaterModules } from "../lib/afterFirstScreen";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { useNavigationStore } from "../state/navigation";
import { useUiStore } from "../state/ui";

// The dialogs' views load after the first screen; these cases run in order, the first before
// anything has loaded them.
describe("dialogs loaded after the first screen", () => {
  beforeEach(() => {
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" }, back: [], forward: [] });
    useUiStore.setState({ dialog: null, dialogBusy: false });
    installFakeBridge({});
  });
  afterEach(() => {
    cleanup();
    removeFakeBridge();
  });
  const openNewFolder = () => {
    renderWithProviders(
      <>
        <p>the window</p>
        <DialogHost />
      </>,
    );
    act(() => void useUiStore.getState().openDialog({ type: "new-folder" }));
  };

  it("a dialog asked before its view is loaded appears when it arrives; the window stays drawn meanwhile", async () => {
    openNewFolder();
    expect(screen.getByText("the window")).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(await screen.findByRole("dialog", {}, { timeout: 30_000 })).toBeTruthy();
    expect(screen.getByText("the window")).toBeTruthy();
  });

  it("once loaded, a dialog is drawn in the render that asks for it, its field focused for the first key", async () => {
    await loadLaterModules();
    openNewFolder();
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByLabelText("Name"));
  });
});
