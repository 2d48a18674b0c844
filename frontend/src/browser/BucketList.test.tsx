import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { BucketList } from "./BucketList";
import { Sidebar } from "../sidebar/Sidebar";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { useNavigationStore } from "../state/navigation";
import { useUiStore } from "../state/ui";

let fake: FakeBridge;
const profile = { id: "p", name: "P", region: null, endpoint: null, auth: { type: "sso", profileName: "corp" }, defaultBucket: "home", defaultPrefix: "me/", groupId: null, color: null };
beforeEach(() => {
  useNavigationStore.setState({ location: { profileId: "p", bucket: null, prefix: "" }, back: [], forward: [] });
  useUiStore.setState({ filter: "", dialog: null, dialogBusy: false });
  fake = installFakeBridge({
    list_profiles: () => ({ profiles: [profile], groups: [], activeIds: [] }),
    list_buckets: () => ({ buckets: [{ name: "logs", region: "eu-1", creationDate: null }, { name: "media", region: null }], listDenied: false }),
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe("BucketList", () => {
  it("lists buckets in the answered order, filters them and opens one on Enter", async () => {
    renderWithProviders(<BucketList />);
    const rows = await screen.findAllByRole("row");
    expect(rows.slice(1).map((r) => r.textContent)).toEqual(["logseu-1—", "media——"]);
    act(() => useUiStore.setState({ filter: " MED " }));
    fireEvent.keyDown(screen.getByText("media").closest('[role="row"]')!, { key: "Enter" });
    expect(useNavigationStore.getState().location).toEqual({ profileId: "p", bucket: "media", prefix: "" });
  });

  it("Upload here… opens the bucket and the file picker for it", async () => {
    fake.handlers.pick_upload_files = () => [];
    renderWithProviders(<BucketList />);
    fireEvent.contextMenu(await screen.findByText("media"));
    fireEvent.click(await screen.findByRole("menuitem", { name: "Upload here…" }));
    expect(useNavigationStore.getState().location).toEqual({ profileId: "p", bucket: "media", prefix: "" });
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === "pick_upload_files")).toHaveLength(1));
  });

  it("credential failures read as a sign-in problem with the SSO login hint", async () => {
    fake.handlers.list_buckets = () => {
      throw { code: "expired_credentials", message: "Expired.", retryable: false };
    };
    renderWithProviders(<BucketList />);
    expect(await screen.findByText("Can't sign in")).toBeTruthy();
    expect(screen.getByText("aws sso login --profile corp")).toBeTruthy();
    fireEvent.click(screen.getByText("Edit connection"));
    expect(useUiStore.getState().dialog).toEqual({ type: "profile", profileId: "p" });
  });

  it("a failure that is not about signing in has no SSO login hint", async () => {
    fake.handlers.list_buckets = () => {
      throw { code: "network", message: "Could not reach the storage endpoint.", retryable: true };
    };
    renderWithProviders(<BucketList />);
    expect(await screen.findByText("Could not reach the storage endpoint.")).toBeTruthy();
    expect(screen.queryByText("aws sso login --profile corp")).toBeNull();
  });

  it("a refused bucket listing offers to open a bucket by name or the default one", async () => {
    fake.handlers.list_buckets = () => ({ buckets: [], listDenied: true });
    renderWithProviders(<BucketList />);
    fireEvent.click(await screen.findByText("Open home"));
    expect(useNavigationStore.getState().location).toEqual({ profileId: "p", bucket: "home", prefix: "me/" });
  });

  // The back end holds a live client once a listing has used the connection; a failed listing may
  // leave one or not. The sidebar's mark shows what the back end answers after each listing, in
  // the failure colour when the server could not be reached.
  it.each([
    ["a listing that succeeds", false, true, "Connected"],
    ["a listing that fails and leaves no client", true, false, null],
    ["a listing that fails and leaves a client", true, true, "Server not reachable"],
  ])("the Connected mark follows the live clients after %s", async (_what, fails, clientAfter, mark) => {
    let live = false;
    fake.handlers.list_profiles = () => ({ profiles: [profile], groups: [], activeIds: live ? ["p"] : [] });
    fake.handlers.list_buckets = () => {
      live = clientAfter;
      if (fails) throw { code: "network", message: "Unreachable.", retryable: true };
      return { buckets: [{ name: "logs", region: "eu-1" }], listDenied: false };
    };
    renderWithProviders(
      <>
        <Sidebar />
        <BucketList />
      </>,
    );
    await screen.findByText(fails ? "Can't reach the storage service" : "logs");
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === "list_profiles").length).toBeGreaterThanOrEqual(2));
    const marks = () => screen.queryAllByRole("img", { name: /^(Connected|Server not reachable)$/ }).map((m) => m.getAttribute("aria-label"));
    await waitFor(() => expect(marks()).toEqual(mark ? [mark] : []));
  });
});
