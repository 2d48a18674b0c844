import { beforeEach, describe, expect, it, vi } from "vitest";
import { installKeyboardShortcuts, runMenuCommand, shortcutCommand } from "./commands";
import { isEditable } from "../lib/shortcuts";
import { createBrowserActions } from "../browser/useBrowserActions";
import { createQueryClient } from "../state/queries";
import { useNavigationStore } from "../state/navigation";
import { useUiStore, type DialogType, type Prompt } from "../state/ui";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";

const key = (k: string, mods: { ctrl?: boolean; shift?: boolean; meta?: boolean } = { ctrl: true }) => ({
  key: k,
  ctrlKey: !!mods.ctrl,
  shiftKey: !!mods.shift,
  metaKey: !!mods.meta,
});

describe("shortcutCommand", () => {
  it.each([
    [key("R"), false, "refresh"],
    [key("r", { ctrl: true, shift: true }), false, "refresh"],
    [key("r"), true, null],
    [key("f"), true, "find"],
    [key("q"), true, "quit"],
    [key(","), true, "settings"],
    [key("d"), false, null],
    [key("D", { ctrl: true, shift: true }), false, "download"],
    [key("n"), false, "new-connection"],
    [key("N", { ctrl: true, shift: true }), false, "new-folder"],
    [key("t"), false, null],
    [key("b"), false, null],
    [key("ArrowUp"), false, "go-up"],
    [key("r", { ctrl: true, meta: true }), false, null],
    [key("r", {}), false, null],
  ])("%j in a field %s -> %s", (e, inField, want) => expect(shortcutCommand(e, inField)).toBe(want));
});

describe("isEditable", () => {
  const input = (type: string) => Object.assign(document.createElement("input"), { type });
  const editable = () => {
    const d = document.createElement("div");
    d.contentEditable = "true";
    // jsdom does not work out isContentEditable from the attribute.
    Object.defineProperty(d, "isContentEditable", { value: true });
    return d;
  };
  it.each([
    ["a text input", input("text"), true],
    ["a search input", input("search"), true],
    ["a password input", input("password"), true],
    ["a number input", input("number"), true],
    ["a text area", document.createElement("textarea"), true],
    ["an editable element", editable(), true],
    ["a selection checkbox", input("checkbox"), false],
    ["a radio button", input("radio"), false],
    ["a button", document.createElement("button"), false],
    ["the listing", document.createElement("div"), false],
    ["nothing", null, false],
  ])("%s", (_what, el, want) => expect(isEditable(el)).toBe(want));
});

describe("runMenuCommand", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    useUiStore.setState({ dialog: null, dialogBusy: false, viewMode: "list" });
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "x/" }, back: [], forward: [] });
    fake = installFakeBridge({ request_quit: () => ({ needsConfirmation: true, activeTransfers: 2 }), open_external: () => null });
  });
  const actions = () => createBrowserActions(createQueryClient());

  it.each([
    ["check-updates", () => expect(useUiStore.getState().dialog).toEqual({ type: "settings", section: "updates" })],
    ["view-grid", () => expect(useUiStore.getState().viewMode).toBe("grid")],
    ["go-buckets", () => expect(useNavigationStore.getState().location).toEqual({ profileId: "p", bucket: null, prefix: "" })],
    ["go-up", () => expect(useNavigationStore.getState().location.prefix).toBe("")],
    ["nonsense", () => expect(useUiStore.getState().dialog).toBeNull()],
  ])("%s", (id, check) => {
    runMenuCommand(id, actions());
    check();
  });

  it("quit asks the back end and confirms while transfers run", async () => {
    runMenuCommand("quit", actions());
    await vi.waitFor(() => expect(useUiStore.getState().dialog).toEqual({ type: "quit", active: 2 }));
    expect(fake.calls).toEqual([{ cmd: "request_quit", args: { force: false } }]);
  });

  it.each<[string, DialogType | null, Prompt | null, ReturnType<typeof key>]>([
    ["Ctrl+Shift+N over a half-filled New connection", { type: "profile" }, null, key("N", { ctrl: true, shift: true })],
    ["Ctrl+, from the editor's Name field", { type: "profile" }, null, key(",")],
    ["Ctrl+R behind a rename", { type: "rename", key: "a.txt", size: 1 }, null, key("r")],
    ["Ctrl+Q behind a delete confirmation", { type: "delete", items: [] }, null, key("q")],
    ["Ctrl+Shift+N behind a prompt", null, { title: "Replace?", description: "", options: [], resolve: () => {} }, key("N", { ctrl: true, shift: true })],
  ])("%s waits for the dialog and leaves it as it is", (_what, dialog, prompt, press) => {
    useUiStore.setState({ dialog, prompt });
    const target = new EventTarget() as unknown as Window;
    const off = installKeyboardShortcuts(target, actions);
    const e = new KeyboardEvent("keydown", { ...press, cancelable: true });
    target.dispatchEvent(e);
    off();
    expect(useUiStore.getState()).toMatchObject({ dialog, prompt });
    expect(fake.calls).toEqual([]);
    // Nor does the page act on the keys (Ctrl+R reloading it).
    expect(e.defaultPrevented).toBe(true);
    useUiStore.setState({ prompt: null });
  });

  it("a key the object list already took is not run twice", () => {
    const target = new EventTarget() as unknown as Window;
    const off = installKeyboardShortcuts(target, actions);
    const e = new KeyboardEvent("keydown", { key: "ArrowUp", ctrlKey: true, cancelable: true });
    e.preventDefault();
    target.dispatchEvent(e);
    expect(useNavigationStore.getState().location.prefix).toBe("x/");
    target.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowUp", ctrlKey: true, cancelable: true }));
    expect(useNavigationStore.getState().location.prefix).toBe("");
    off();
  });
});
