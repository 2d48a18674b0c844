import { api } from "../lib/api";
import { FOCUS_FILTER_EVENT, isEditable, isMac } from "../lib/shortcuts";
import { toastError } from "../lib/toast";
import type { BrowserActions } from "../browser/useBrowserActions";
import { useNavigationStore } from "../state/navigation";
import { useUiStore } from "../state/ui";

// One application command, from a native menu or a keyboard shortcut. Unknown ids do nothing.
export function runMenuCommand(id: string, actions: BrowserActions) {
  const ui = useUiStore.getState();
  const nav = useNavigationStore.getState();
  switch (id) {
    case "settings":
      return void ui.openDialog({ type: "settings" });
    case "check-updates":
      return void ui.openDialog({ type: "settings", section: "updates" });
    case "quit":
      return void api
        .requestQuit(false)
        .then((r) => r.needsConfirmation && ui.openDialog({ type: "quit", active: r.activeTransfers }))
        .catch((e) => toastError(e));
    case "new-connection":
      return void ui.openDialog({ type: "profile" });
    case "new-folder":
      return actions.newFolder();
    case "upload-files":
      return void actions.uploadFiles();
    case "upload-folders":
      return void actions.uploadFolders();
    case "download":
      return void actions.download();
    case "import-profiles":
      return void ui.openDialog({ type: "import" });
    case "import-aws-cli":
      return void ui.openDialog({ type: "aws-cli" });
    case "export-profiles":
      return void ui.openDialog({ type: "export" });
    case "find":
      return void window.dispatchEvent(new Event(FOCUS_FILTER_EVENT));
    case "view-list":
      return ui.setViewMode("list");
    case "view-grid":
      return ui.setViewMode("grid");
    case "toggle-transfers":
      return ui.toggleTransferPanel();
    case "toggle-properties":
      return ui.toggleProperties();
    case "refresh":
      return actions.refresh();
    case "go-back":
      return nav.goBack();
    case "go-forward":
      return nav.goForward();
    case "go-up":
      return nav.goUp();
    case "go-buckets":
      if (nav.location.profileId) nav.navigate({ profileId: nav.location.profileId, bucket: null, prefix: "" });
      return;
    case "help-docs":
      return void api.openExternal("docs").catch(() => {});
    case "help-issues":
      return void api.openExternal("contact").catch(() => {});
  }
}

// [key, shift: true = required, false = must be absent, "any"] -> command
const SHORTCUTS: [string, boolean | "any", string][] = [
  [",", "any", "settings"],
  ["n", false, "new-connection"],
  ["n", true, "new-folder"],
  ["u", false, "upload-files"],
  ["u", true, "upload-folders"],
  ["d", true, "download"],
  ["f", "any", "find"],
  ["1", "any", "view-list"],
  ["2", "any", "view-grid"],
  ["t", true, "toggle-transfers"],
  ["i", "any", "toggle-properties"],
  ["r", "any", "refresh"],
  ["[", "any", "go-back"],
  ["]", "any", "go-forward"],
  ["arrowup", "any", "go-up"],
  ["b", true, "go-buckets"],
  ["q", "any", "quit"],
];
const IN_FIELD = new Set(["settings", "find", "quit"]);


export function shortcutCommand(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey">, inField: boolean): string | null {
  if (!e.ctrlKey || e.metaKey) return null;
  const key = e.key.toLowerCase();
  const hit = SHORTCUTS.find(([k, shift]) => k === key && (shift === "any" || shift === e.shiftKey));
  if (!hit) return null;
  return inField && !IN_FIELD.has(hit[2]) ? null : hit[2];
}

export function installKeyboardShortcuts(win: Window, actions: () => BrowserActions): () => void {
  if (isMac()) return () => {};
  const onKey = (e: KeyboardEvent) => {
    if (e.defaultPrevented) return;
    const cmd = shortcutCommand(e, isEditable(e.target));
    if (!cmd) return;
    e.preventDefault();
    // A modal dialog or prompt holds what the user typed: the window's commands wait until it
    // closes (the page's own handling of the keys stays off all the same).
    const ui = useUiStore.getState();
    if (ui.dialog || ui.prompt) return;
    runMenuCommand(cmd, actions());
  };
  win.addEventListener("keydown", onKey);
  return () => win.removeEventListener("keydown", onKey);
}
