import { useCompletionRefresh } from "../state/queries";
import { useUiStore } from "../state/ui";
import { ResizeHandle } from "../sidebar/ResizeHandle";
import { Sidebar } from "../sidebar/Sidebar";
import { Toolbar } from "../toolbar/Toolbar";
import { BrowserArea } from "./BrowserArea";
import { DialogHost } from "./DialogHost";
import { PromptHost } from "./PromptHost";
import { useKeyboardShortcuts, useShellEvents } from "./useShellEvents";
import { TransferPanel } from "../transfers/TransferPanel";
import { useSessionPersistence } from "./useSessionPersistence";

export function AppShell() {
  useShellEvents();
  useKeyboardShortcuts();
  useCompletionRefresh();
  useSessionPersistence();
  const setSidebarWidth = useUiStore((s) => s.setSidebarWidth);
  return (
    <div className="flex h-full w-full overflow-hidden">
      <Sidebar />
      <ResizeHandle
        axis="x"
        label="Resize sidebar"
        onResize={(dx) => setSidebarWidth(useUiStore.getState().sidebarWidth + dx)}
      />
      <div className="@container/main flex min-w-0 flex-1 flex-col">
        <Toolbar />
        <BrowserArea />
        <TransferPanel />
      </div>
      <DialogHost />
      <PromptHost />
    </div>
  );
}
