import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { DialogHost } from "../app/DialogHost";
import { loadLaterModules } from "../lib/afterFirstScreen";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { queryKeys } from "../state/queryKeys";
import { emptySummary, useTransfersStore } from "../state/transfers";
import { useUiStore, type DialogType } from "../state/ui";
import type { AppSettings } from "../lib/types";
import { digitsOnly } from "../lib/format";
import { settleNumber } from "./rows";
import { activeWarning, parseReleaseDate, UpdatePanel } from "./UpdatePanel";

vi.mock("sonner", () => ({ toast: { error: vi.fn(), success: vi.fn(), info: vi.fn() } }));

let fake: FakeBridge;
const stored: AppSettings = {
  theme: "system",
  language: "en",
  startup: "restore-last-location",
  recentLimit: 20,
  downloadDir: null,
  defaultProfileId: null,
  transfers: {
    concurrency: 3,
    multipartThresholdMib: 32,
    partSizeMib: 16,
    partConcurrency: 4,
    maxRetries: 3,
    localConflict: "ask",
    remoteConflict: "ask",
    ignoreSystemFiles: true,
  },
  security: { clipboardClearSecs: 60, presignDefaultSecs: 3600 },
  updates: { autoCheck: true, channel: "stable" },
  ui: { viewMode: "list", transferPanelOpen: true, showStorageClass: true, showCheckboxes: false, sidebarWidth: 248 },
  lastLocation: null,
};
const appInfo = {
  name: "Ostrel",
  version: "0.2.0",
  shellVersion: "2.42.1",
  os: "linux",
  arch: "x86_64",
  dataDir: "/home/u/.local/share/ostrel",
  credentialStore: "Secret Service",
  credentialStoreAvailable: false,
  defaultDownloadDir: "/home/u/Downloads" as string | null,
  updaterConfigured: true,
};
const info = { version: "0.3.0", currentVersion: "0.2.0", notes: "Line one\nLine two", date: "2024-03-01 9:05:00.0 +00:00:00" };

function open(dialog: DialogType, settings: AppSettings = structuredClone(stored)) {
  fake.handlers.get_settings = () => settings;
  const r = renderWithProviders(<DialogHost />);
  act(() => void useUiStore.getState().openDialog(dialog));
  return r;
}
const saves = () => fake.calls.filter((c) => c.cmd === "update_settings").map((c) => c.args.settings as AppSettings);
const callsOf = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);
const numberField = (label: string) => screen.getByRole("textbox", { name: label }) as HTMLInputElement;
const enter = (el: HTMLInputElement, text: string) => {
  fireEvent.focus(el);
  fireEvent.change(el, { target: { value: text } });
  fireEvent.blur(el);
};

// The dialogs' views, loaded as the window loads them after its first screen.
beforeAll(loadLaterModules);

beforeEach(() => {
  vi.mocked(toast.error).mockClear();
  vi.mocked(toast.success).mockClear();
  useUiStore.setState({ dialog: null, dialogBusy: false });
  useTransfersStore.setState({ summary: emptySummary });
  fake = installFakeBridge({
    update_settings: (a) => a.settings,
    app_info: () => appInfo,
    list_profiles: () => ({ profiles: [], groups: [], activeIds: [], credentialStore: "Secret Service" }),
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe("number fields", () => {
  it.each([
    ["40", 1, 16, 16],
    ["", 1, 16, 1],
    ["0", 1, 16, 1],
    ["0", 0, 10, 0],
    ["7", 5, 512, 7],
    ["3", 5, 512, 5],
    ["99999999999999999999", 0, 3600, 3600],
  ])("%j within %i..%i settles on %i", (text, min, max, want) => expect(settleNumber(text, min, max)).toBe(want));

  it.each([
    ["12a", "12"],
    ["-3", "3"],
    ["1.5", "15"],
    ["abc", ""],
  ])("typing %j keeps %j", (typed, want) => expect(digitsOnly(typed)).toBe(want));
});

describe("settings dialog", () => {
  it("Simultaneous transfers typed as 40 saves the whole record with 16; an unchanged field saves nothing", async () => {
    open({ type: "settings", section: "transfers" });
    const f = await screen.findByRole("textbox", { name: "Simultaneous transfers" });
    enter(f as HTMLInputElement, "40");
    expect((f as HTMLInputElement).value).toBe("16");
    await waitFor(() => expect(saves().length).toBe(1));
    const want = structuredClone(stored);
    want.transfers!.concurrency = 16;
    expect(saves()[0]).toEqual(want);
    enter(numberField("Automatic retries"), "3");
    enter(numberField("Automatic retries"), "0");
    await waitFor(() => expect(saves().length).toBe(2));
    expect(saves()[1].transfers).toMatchObject({ concurrency: 16, maxRetries: 0 });
  });

  it("the share link expiry shows minutes and saves seconds", async () => {
    open({ type: "settings", section: "security" }, { ...structuredClone(stored), security: { clipboardClearSecs: 60, presignDefaultSecs: 90 } });
    const f = (await screen.findByRole("textbox", { name: "Default share link expiry" })) as HTMLInputElement;
    expect(f.value).toBe("2");
    enter(f, "2");
    enter(f, "90");
    await waitFor(() => expect(saves().length).toBe(1));
    expect(saves()[0].security).toEqual({ clipboardClearSecs: 60, presignDefaultSecs: 5400 });
    expect(screen.getByText("— unavailable")).toBeTruthy();
  });

  it("a failed save puts the stored value back into the controls", async () => {
    fake.handlers.update_settings = () => {
      throw { code: "database", message: "Local database error.", retryable: false };
    };
    const r = open({ type: "settings", section: "transfers" });
    const sw = await screen.findByRole("switch", { name: "Skip system files" });
    fireEvent.click(sw);
    await waitFor(() => expect(saves().length).toBe(1));
    await waitFor(() => expect(sw.getAttribute("aria-checked")).toBe("true"));
    expect((r.client.getQueryData(queryKeys.settings()) as AppSettings).transfers!.ignoreSystemFiles).toBe(true);
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("opens at the asked section; the navigation marks the current page and switches", async () => {
    open({ type: "settings", section: "updates" });
    const nav = screen.getByRole("navigation", { name: "Settings sections" });
    expect(nav.querySelector('[aria-current="page"]')!.textContent).toBe("Updates");
    expect(await screen.findByText("Ostrel 0.2.0")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "About" }));
    expect(screen.getByRole("heading", { name: "About" })).toBeTruthy();
    expect(screen.getByText("Desktop shell").nextSibling!.textContent).toBe("2.42.1");
    expect(screen.getByText("linux (x86_64)")).toBeTruthy();
  });

  it.each([
    [null, "/home/u/Downloads", "/home/u/Downloads"],
    ["/data/dl", "/home/u/Downloads", "/data/dl"],
    [null, null, "Not set"],
  ])("download folder %j with default %j shows %j", async (dir, def, want) => {
    appInfo.defaultDownloadDir = def;
    open({ type: "settings" }, { ...structuredClone(stored), downloadDir: dir });
    await waitFor(() => expect(screen.getByTestId("download-folder").textContent).toBe(want));
    appInfo.defaultDownloadDir = "/home/u/Downloads";
  });

  it("choosing a download folder makes it the default and rereads the settings", async () => {
    let dir: string | null = null;
    fake.handlers.pick_download_folder = () => (dir = "/data/picked");
    fake.handlers.get_settings = () => ({ ...stored, downloadDir: dir });
    renderWithProviders(<DialogHost />);
    act(() => void useUiStore.getState().openDialog({ type: "settings" }));
    fireEvent.click(await screen.findByRole("button", { name: "Choose…" }));
    await waitFor(() => expect(screen.getByTestId("download-folder").textContent).toBe("/data/picked"));
    expect(callsOf("pick_download_folder")[0].args).toEqual({ makeDefault: true });
    expect(toast.success).toHaveBeenCalledWith("Download folder updated", expect.anything());
  });

  it("the default connection and a connection test", async () => {
    const p = { id: "p1", name: "Prod", region: "eu-west-1", endpoint: null, auth: { type: "static" }, defaultBucket: null, defaultPrefix: null, groupId: null, color: null };
    fake.handlers.list_profiles = () => ({ profiles: [p], groups: [], activeIds: [], credentialStore: "Secret Service" });
    fake.handlers.test_connection = () => ({
      ok: false,
      summary: "The credentials were rejected.",
      region: "eu-west-1",
      bucketRegion: null,
      steps: [{ id: "credentials", label: "Load credentials", status: "failed", message: "Bad key." }],
    });
    open({ type: "settings", section: "connections" });
    fireEvent.click(await screen.findByRole("button", { name: "Test" }));
    expect(await screen.findByText("The credentials were rejected.")).toBeTruthy();
    expect(callsOf("test_connection")[0].args).toEqual({ args: { profileId: "p1" } });
    expect(screen.getByRole("combobox", { name: "Default connection" }).textContent).toBe("None");
    fireEvent.click(screen.getByRole("button", { name: "Import…" }));
    expect(useUiStore.getState().dialog).toEqual({ type: "import" });
  });
});

describe("updates page", () => {
  it.each([
    ["a build that can update itself", true, { switch: true, check: true, notAvailable: false }],
    ["a build without the signing key", false, { switch: false, check: false, notAvailable: true }],
  ])("%s", async (_, configured, want) => {
    fake.handlers.app_info = () => ({ ...appInfo, updaterConfigured: configured });
    open({ type: "settings", section: "updates" });
    expect(await screen.findByText("Ostrel 0.2.0")).toBeTruthy();
    await screen.findByRole("button", { name: "Release notes" });
    expect({
      switch: !!screen.queryByRole("switch", { name: "Check automatically" }),
      check: !!screen.queryByRole("button", { name: "Check for updates" }),
      notAvailable: !!screen.queryByText(/Updates are not available in this build/),
    }).toEqual(want);
    expect(!!screen.queryByText(/release server/)).toBe(configured);
  });
});

describe("update check", () => {
  it("no update twice: the toast each time, the text once", async () => {
    fake.handlers.check_for_update = () => null;
    open({ type: "settings", section: "updates" });
    const button = await screen.findByRole("button", { name: "Check for updates" });
    fireEvent.click(button);
    await waitFor(() => expect(toast.success).toHaveBeenCalledTimes(1));
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    await waitFor(() => expect(toast.success).toHaveBeenCalledTimes(2));
    expect(toast.success).toHaveBeenCalledWith("Ostrel is up to date", expect.anything());
    expect(screen.getAllByText("You're running the latest version.").length).toBe(1);
  });

  it("a found update shows the panel without Later", async () => {
    fake.handlers.check_for_update = () => info;
    open({ type: "settings", section: "updates" });
    fireEvent.click(await screen.findByRole("button", { name: "Check for updates" }));
    expect(await screen.findByRole("button", { name: "Download and install" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Later" })).toBeNull();
  });
});

describe("update panel", () => {
  it.each([
    ["2024-03-01 9:05:00.0 +00:00:00", Date.UTC(2024, 2, 1, 9, 5, 0)],
    ["2024-03-01T09:05:00Z", Date.UTC(2024, 2, 1, 9, 5, 0)],
    ["2024-03-01 23:30:00.25 +02:00:00", Date.UTC(2024, 2, 1, 21, 30, 0, 250)],
    ["2024-03-01 0:00:00.0 -05:00:00", Date.UTC(2024, 2, 1, 5, 0, 0)],
    ["soon", null],
  ])("release date %j", (text, want) => expect(parseReleaseDate(text)?.getTime() ?? null).toBe(want));

  it.each([
    [1, "1 transfer is still active. Installing would interrupt it; interrupted transfers must be started again."],
    [2, "2 transfers are still active. Installing would interrupt them; interrupted transfers must be started again."],
  ])("warning for %i", (n, want) => expect(activeWarning(n)).toBe(want));

  it("with pending transfers only the cancelling install is offered", async () => {
    useTransfersStore.setState({ summary: { ...emptySummary, running: 1, queued: 1 } });
    fake.handlers.install_update = () => null;
    renderWithProviders(<UpdatePanel info={info} onCancel={() => {}} />);
    expect(screen.getByText(activeWarning(2))).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Download and install" })).toBeNull();
    expect(screen.getByRole("button", { name: "Later" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel transfers and install" }));
    expect(await screen.findByText("The update is installed. Restart Ostrel to finish.")).toBeTruthy();
    expect(callsOf("install_update")[0].args.cancelActiveTransfers).toBe(true);
  });

  it("follows the download, then installing, then ready", async () => {
    let finish!: () => void;
    fake.handlers.install_update = () => new Promise<null>((r) => (finish = () => r(null)));
    renderWithProviders(<UpdatePanel info={info} />);
    expect(screen.getByText("Line one Line two", { normalizer: (t) => t.replace(/\s+/g, " ") }).textContent).toBe("Line one\nLine two");
    fireEvent.click(screen.getByRole("button", { name: "Download and install" }));
    const channel = () => fake.channels.get((callsOf("install_update")[0].args.onEvent as { __ostrelChannel: number }).__ostrelChannel)!;
    await waitFor(() => expect(callsOf("install_update").length).toBe(1));
    const bar = () => screen.getByRole("progressbar");
    expect(bar().getAttribute("aria-valuenow")).toBe("5");
    act(() => channel()({ event: "started", contentLength: null }));
    act(() => channel()({ event: "progress", downloaded: 2048 }));
    expect(screen.getByText("Downloading 2 KB… The signature is verified before anything is installed.")).toBeTruthy();
    expect(bar().getAttribute("aria-valuenow")).toBe("5");
    act(() => channel()({ event: "started", contentLength: 4096 }));
    act(() => channel()({ event: "progress", downloaded: 1024 }));
    expect(screen.getByText("Downloading 1 KB of 4 KB… The signature is verified before anything is installed.")).toBeTruthy();
    expect(bar().getAttribute("aria-valuenow")).toBe("25");
    act(() => channel()({ event: "installing" }));
    expect(screen.getByText(/Signature verified\. Installing…/)).toBeTruthy();
    finish();
    fireEvent.click(await screen.findByRole("button", { name: "Restart now" }));
    fake.handlers.restart_app = () => null;
    await waitFor(() => expect(callsOf("restart_app").length).toBe(1));
  });

  it("a rejected signature shows the message, checks again, and the install can be retried", async () => {
    const rejected = "The update was rejected because its signature could not be verified. It was not installed.";
    fake.handlers.install_update = () => {
      throw { code: "update", message: rejected, retryable: false };
    };
    fake.handlers.check_for_update = () => info;
    renderWithProviders(<UpdatePanel info={info} />);
    fireEvent.click(screen.getByRole("button", { name: "Download and install" }));
    expect((await screen.findByRole("alert")).textContent).toBe(rejected);
    await waitFor(() => expect(callsOf("check_for_update").length).toBe(1));
    fake.handlers.install_update = () => null;
    fireEvent.click(screen.getByRole("button", { name: "Download and install" }));
    expect(await screen.findByText("The update is installed. Restart Ostrel to finish.")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("the update dialog offers Later, which closes it", async () => {
    renderWithProviders(<DialogHost />);
    act(() => void useUiStore.getState().openDialog({ type: "update", info }));
    expect(screen.getByText("Software update")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(useUiStore.getState().dialog).toBeNull();
  });
});
