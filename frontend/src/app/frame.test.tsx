import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";

const sonner = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock("sonner", () => ({ toast: sonner, Toaster: () => null }));

import { App } from "./App";
import { ACK_FALLBACK_MS } from "../lib/drawnAcks";
import { chooseView } from "./BrowserArea";
import { DialogHost } from "./DialogHost";
import { PromptHost } from "./PromptHost";
import { quitDescription } from "./QuitDialog";
import { allowsNativeMenu, installPageListeners } from "./pageListeners";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { useUiStore } from "../state/ui";
import { useNavigationStore, startLocation } from "../state/navigation";
import { useTransfersStore, emptySummary, setProgressInterval } from "../state/transfers";
import { PROGRESS_MS_ACTIVE } from "../transfers/TransferPanel";
import { createQueryClient, seedFirstAnswers } from "../state/queries";

let fake: FakeBridge;
beforeEach(() => {
  vi.clearAllMocks();
  useUiStore.setState({ dialog: null, dialogBusy: false, prompt: null, dropTarget: null });
  useNavigationStore.setState({ location: startLocation, back: [], forward: [] });
  useTransfersStore.setState({ jobs: new Map(), summary: emptySummary, completions: [] });
  // The focused window's pace, afresh: the first event of each test is drawn as it comes.
  setProgressInterval(PROGRESS_MS_ACTIVE);
  fake = installFakeBridge({
    list_profiles: () => ({ profiles: [], groups: [], activeIds: [] }),
    list_locations: () => ({ favorites: [], recents: [] }),
    get_settings: () => ({ theme: "dark" }),
    transfer_summary: () => ({ ...emptySummary, queued: 4 }),
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
  document.documentElement.classList.remove("dark");
});

describe("App", () => {
  it("lays out sidebar, toolbar and browser, applies the saved theme and primes the transfer counters", async () => {
    render(<App />);
    expect(await screen.findByRole("navigation", { name: "Sidebar" })).toBeTruthy();
    expect(screen.getByRole("toolbar", { name: "Toolbar" })).toBeTruthy();
    expect(screen.getByRole("main", { name: "Browser" })).toBeTruthy();
    expect(screen.getByRole("separator", { name: "Resize sidebar" })).toBeTruthy();
    expect(await screen.findByText("No connections yet.")).toBeTruthy();
    await waitFor(() => expect(document.documentElement.classList.contains("dark")).toBe(true));
    expect(document.documentElement.style.colorScheme).toBe("dark");
    await waitFor(() => expect(useTransfersStore.getState().summary.queued).toBe(4));
  });

  // What the window shows, in order, while it starts: a returning user must never see the
  // first-run screen or a loading sidebar before the saved connections.
  function watchTexts(texts: string[]) {
    const seen = new Set<string>();
    const look = () => texts.forEach((t) => document.body.textContent?.includes(t) && seen.add(t));
    const observer = new MutationObserver(look);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    return { seen, stop: () => observer.disconnect() };
  }
  const firstRun = ["Welcome to Ostrel", "Choose a connection", "Add connection", "Loading…", "No connections yet."];

  it.each([
    ["the last place restored", { startup: "restore-last-location", lastLocation: { profileId: "p1", bucket: null, prefix: "" } }],
    ["the default connection opened", { startup: "default-profile", defaultProfileId: "p1" }],
  ])("a returning user sees only the empty frame until the saved connections are drawn (%s)", async (_, settings) => {
    let answer: (v: unknown) => void = () => {};
    fake.handlers.get_settings = () => settings;
    fake.handlers.list_profiles = () => new Promise((r) => (answer = r));
    fake.handlers.list_buckets = () => ({ buckets: [{ name: "photos", creationDate: null, region: null }], listDenied: false });
    const watch = watchTexts(firstRun);
    render(<App />);
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === "list_profiles")).toBe(true));
    expect(document.querySelector('[aria-busy="true"]')).toBeTruthy();
    expect(screen.queryByRole("navigation", { name: "Sidebar" })).toBeNull();
    const profile = { id: "p1", name: "Work", region: "us-east-1", endpoint: null, auth: { type: "default-chain" }, defaultBucket: null, defaultPrefix: null, groupId: null, color: null, isDefault: true };
    await act(async () => answer({ profiles: [profile], groups: [], activeIds: [] }));
    const nav = await screen.findByRole("navigation", { name: "Sidebar" });
    expect(nav.textContent).toContain("Work");
    expect(useNavigationStore.getState().location.profileId).toBe("p1");
    await screen.findByText("photos");
    watch.stop();
    expect([...watch.seen]).toEqual([]);
  });

  it("answers handed with the first load draw the first screen without asking, and are used once", async () => {
    const profile = { id: "p1", name: "Work", region: "us-east-1", endpoint: null, auth: { type: "default-chain" }, defaultBucket: null, defaultPrefix: null, groupId: null, color: null, isDefault: true };
    const win = {
      ostrelFirstAnswers: {
        get_settings: { startup: "default-profile", defaultProfileId: "p1" },
        list_profiles: { profiles: [profile], groups: [], activeIds: [] },
        list_locations: { favorites: [], recents: [] },
      } as unknown,
    };
    fake.handlers.list_buckets = () => ({ buckets: [{ name: "photos", creationDate: null, region: null }], listDenied: false });
    // Asked again once the listing has made the connection's client, for its Connected mark.
    fake.handlers.list_profiles = () => ({ profiles: [profile], groups: [], activeIds: ["p1"] });
    const client = createQueryClient();
    seedFirstAnswers(client, win);
    expect(win.ostrelFirstAnswers).toBeUndefined();
    const watch = watchTexts(firstRun);
    render(<App client={client} />);
    // The first render is the saved connection's screen.
    expect(screen.getByRole("navigation", { name: "Sidebar" }).textContent).toContain("Work");
    expect(useNavigationStore.getState().location.profileId).toBe("p1");
    await screen.findByText("photos");
    watch.stop();
    expect([...watch.seen]).toEqual([]);
    const asked = fake.calls.map((c) => c.cmd).filter((c) => ["list_buckets", "get_settings", "list_profiles", "list_locations"].includes(c));
    expect(asked.slice(0, 1)).toEqual(["list_buckets"]);
    expect(asked.filter((c) => c !== "list_profiles")).toEqual(["list_buckets"]);
    await screen.findByLabelText("Connected");
    expect(fake.calls.filter((c) => c.cmd === "list_profiles")).toHaveLength(1);
  });

  it.each([
    ["nothing handed", undefined],
    ["not an object", "x"],
    ["a failed command left out", { get_settings: { theme: "dark" } }],
  ])("without usable first answers (%s) the page asks for the first screen", async (_, answers) => {
    const client = createQueryClient();
    seedFirstAnswers(client, { ostrelFirstAnswers: answers });
    render(<App client={client} />);
    expect(await screen.findByText("No connections yet.")).toBeTruthy();
    expect(fake.calls.some((c) => c.cmd === "list_profiles")).toBe(true);
  });

  it("a connection list that fails to load gives way to the window, not to an empty frame for ever", async () => {
    fake.handlers.list_profiles = () => Promise.reject({ code: "database", message: "locked", retryable: false });
    render(<App />);
    expect(await screen.findByRole("navigation", { name: "Sidebar" }, { timeout: 4000 })).toBeTruthy();
    expect(document.querySelector('[aria-busy="true"]')).toBeNull();
    // Views that ask for the list again after the failure leave the window shown meanwhile.
    const asked = fake.calls.filter((c) => c.cmd === "list_profiles").length;
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === "list_profiles").length).toBeGreaterThan(asked), { timeout: 4000 });
    expect(screen.getByRole("navigation", { name: "Sidebar" })).toBeTruthy();
  });

  it("a connection list that fails to load says so, never shows the first-run screen, and can be asked again", async () => {
    fake.handlers.list_profiles = () => Promise.reject({ code: "database", message: "Local database error.", retryable: false });
    const watch = watchTexts(["Welcome to Ostrel", "Choose a connection", "No connections yet."]);
    render(<App />);
    const main = await screen.findByRole("main", { name: "Browser" }, { timeout: 4000 });
    await waitFor(() => expect(main.textContent).toContain("Can't load your connections"), { timeout: 4000 });
    expect(main.textContent).toContain("Local database error.");
    expect(screen.getByRole("navigation", { name: "Sidebar" }).textContent).toContain("Connections could not be loaded.");
    const profile = { id: "p1", name: "Work", region: "us-east-1", endpoint: null, auth: { type: "default-chain" }, defaultBucket: null, defaultPrefix: null, groupId: null, color: null, isDefault: false };
    fake.handlers.list_profiles = () => ({ profiles: [profile], groups: [], activeIds: [] });
    const again = await screen.findByRole("button", { name: "Try again" });
    await waitFor(() => expect((again as HTMLButtonElement).disabled).toBe(false), { timeout: 4000 });
    fireEvent.click(again);
    await waitFor(() => expect(screen.getByRole("navigation", { name: "Sidebar" }).textContent).toContain("Work"));
    watch.stop();
    expect([...watch.seen]).toEqual(["Choose a connection"]);
    expect(main.textContent).not.toContain("Can't load your connections");
  });

  it("a transfer event that beats the start-up summary keeps its newer counters", async () => {
    let answer: (v: unknown) => void = () => {};
    fake.handlers.transfer_summary = () => new Promise((r) => (answer = r));
    render(<App />);
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === "transfer_summary")).toBe(true));
    act(() => fake.emit("ostrel://transfers", { changed: [], removed: [], summary: { ...emptySummary, running: 2 } }));
    await act(async () => answer({ ...emptySummary, queued: 9 }));
    expect(useTransfersStore.getState().summary).toMatchObject({ running: 2, queued: 0 });
  });

  it("the page acknowledges once it listens and once per transfer event it has drawn, by its number", async () => {
    const acks = () => fake.calls.filter((c) => c.cmd === "ack_transfer_event").map((c) => c.args.seq);
    fake.handlers.ack_transfer_event = () => null;
    render(<App />);
    await waitFor(() => expect(acks()).toEqual([null]));
    act(() => fake.emit("ostrel://transfers", { seq: 1, changed: [], removed: [], summary: { ...emptySummary, running: 1 }, notices: [] }));
    // Drawn at the page's pace: at most a second after the start-up summary was (two while the
    // window is not focused), on the page's beat.
    await waitFor(() => expect(acks()).toEqual([null, 1]), { timeout: 3000 });
    expect(useTransfersStore.getState().summary.running).toBe(1);
    // Two events before the page drew the first (the second let go by the back end's backstop)
    // are acknowledged once, when the page draws them, naming the latest.
    act(() => {
      fake.emit("ostrel://transfers", { seq: 2, changed: [], removed: [], summary: { ...emptySummary, running: 2 }, notices: [] });
      fake.emit("ostrel://transfers", { seq: 3, changed: [], removed: [], summary: { ...emptySummary, running: 3 }, notices: [] });
    });
    await waitFor(() => expect(acks()).toEqual([null, 1, 3]), { timeout: 3000 });
    await new Promise((r) => setTimeout(r, ACK_FALLBACK_MS + 100));
    expect(acks()).toEqual([null, 1, 3]);
    expect(useTransfersStore.getState().summary.running).toBe(3);
  });

  it("a quit request opens the quit dialog; a file drop does not replace an open dialog", async () => {
    render(<App />);
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" } });
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === "transfer_summary")).toBe(true));
    act(() => fake.emit("ostrel://quit-requested", 3));
    expect(await screen.findByText("Quit while transfers are running?")).toBeTruthy();
    act(() => fake.emit("ostrel://drag", { type: "drop", paths: ["/tmp/a"], x: 1, y: 1 }));
    expect(useUiStore.getState().dialog?.type).toBe("quit");
    expect(sonner.info).toHaveBeenCalled();
  });

  it.each([
    [{ type: "over", x: 0, y: 0 }, { profileId: "p", bucket: "b", prefix: "x/" }, "Drop to upload to b/x/"],
    [{ type: "enter", x: 0, y: 0 }, { profileId: "p", bucket: null, prefix: "" }, "Open a bucket to upload files"],
  ])("a drag %j shows the drop hint", async (ev, loc, text) => {
    render(<App />);
    act(() => useNavigationStore.setState({ location: loc }));
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === "transfer_summary")).toBe(true));
    act(() => fake.emit("ostrel://drag", ev));
    expect((await screen.findByRole("status")).textContent).toBe(text);
    act(() => fake.emit("ostrel://drag", { type: "leave" }));
    expect(screen.queryByRole("status")).toBeNull();
  });
});

describe("BrowserArea view choice", () => {
  it.each([
    [null, "b", true, "q", "welcome"],
    ["p", null, true, "q", "buckets"],
    ["p", "b", true, "q", "search"],
    ["p", "b", true, "   ", "objects"],
    ["p", "b", false, "q", "objects"],
  ] as const)("%s %s %s %j -> %s", (p, b, s, f, want) => expect(chooseView(p, b, s, f)).toBe(want));
});

describe("QuitDialog", () => {
  it.each([
    [1, "1 transfer is still in progress. Quitting cancels it; partial downloads are removed and incomplete multipart uploads are aborted. Transfers don't resume after restarting."],
    [3, /^3 transfers are still in progress\. Quitting cancels them;/],
    [1234, /^1234 transfers are/],
  ])("describes %d", (n, want) => expect(quitDescription(n)).toMatch(want));

  it("cannot be dismissed while quitting; after a failure it can", async () => {
    let fail: (e: unknown) => void = () => {};
    fake.handlers.request_quit = () => new Promise((_r, rej) => (fail = rej));
    renderWithProviders(<DialogHost />);
    act(() => void useUiStore.getState().openDialog({ type: "quit", active: 2 }));
    fireEvent.click(await screen.findByText("Cancel transfers and quit"));
    await waitFor(() => expect((screen.getByText("Keep transferring") as HTMLButtonElement).disabled).toBe(true));
    expect(fake.calls.at(-1)).toEqual({ cmd: "request_quit", args: { force: true } });
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(useUiStore.getState().dialog?.type).toBe("quit");
    expect(useUiStore.getState().openDialog({ type: "settings" })).toBe(false);
    await act(async () => fail({ code: "internal", message: "Busy.", retryable: false }));
    expect(sonner.error).toHaveBeenCalledWith("Busy.", { description: undefined, duration: 8000 });
    fireEvent.click(screen.getByText("Keep transferring"));
    expect(useUiStore.getState().dialog).toBeNull();
  });
});

describe("PromptHost", () => {
  it("shows Cancel first, then the options; Escape answers null like Cancel", async () => {
    renderWithProviders(<PromptHost />);
    let answer: Promise<string | null> = Promise.resolve(null);
    act(() => {
      answer = useUiStore.getState().ask({
        title: "Replace?",
        description: "2 files exist.",
        options: [
          { value: "skip", label: "Skip", variant: "secondary" },
          { value: "overwrite", label: "Overwrite", variant: "destructive" },
        ],
      });
    });
    const dialog = await screen.findByRole("alertdialog");
    expect([...dialog.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Cancel", "Skip", "Overwrite"]);
    fireEvent.keyDown(dialog, { key: "Escape" });
    await expect(answer).resolves.toBeNull();
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
  });

  it("an option resolves its value", async () => {
    renderWithProviders(<PromptHost />);
    let answer: Promise<string | null> = Promise.resolve(null);
    act(() => {
      answer = useUiStore.getState().ask({ title: "T", description: "D", options: [{ value: "go", label: "Go" }] });
    });
    fireEvent.click(await screen.findByText("Go"));
    await expect(answer).resolves.toBe("go");
  });
});

describe("page listeners", () => {
  it("suppress the web view's menu except in editable or selectable text, and every default drop", () => {
    const plain = document.createElement("p");
    const field = document.createElement("input");
    const box = document.createElement("div");
    box.className = "selectable";
    const inside = document.createElement("span");
    box.append(inside);
    document.body.append(plain, field, box);
    expect([plain, field, inside].map(allowsNativeMenu)).toEqual([false, true, true]);
    const target = new EventTarget() as unknown as Window;
    installPageListeners(target);
    const events = ["contextmenu", "dragover", "drop"].map((t) => new Event(t, { cancelable: true }));
    for (const e of events) target.dispatchEvent(e);
    expect(events.map((e) => e.defaultPrevented)).toEqual([true, true, true]);
  });
});
