import { memo, useEffect } from "react";
import { loadAfterNextFrame } from "../lib/afterFirstScreen";
import { useCompletionRefresh } from "../state/queries";
import { useUiStore } from "../state/ui";
import { ResizeHandle } from "../components/ResizeHandle";
import { Sidebar } from "../sidebar/Sidebar";
import { Toolbar } from "../toolbar/Toolbar";
import { BrowserArea } from "./BrowserArea";
import { EntryTooltip } from "../browser/EntryTooltip";
import { DialogHost } from "./DialogHost";
import { PromptHost } from "./PromptHost";
import { useKeyboardShortcuts, useShellEvents } from "./useShellEvents";
import { TransferPanel } from "../transfers/TransferPanel";
import { useSessionPersistence } from "./useSessionPersistence";

// The frame of the window without content, drawn until the first screen is known: a returning
// user never sees the first-run screen or a loading sidebar before the saved connections.
function EmptyFrame() {
  const width = useUiStore((s) => s.sidebarWidth);
  return (
    <div aria-busy="true" className="flex h-full w-full overflow-hidden">
      <div style={{ width }} className="h-full shrink-0 bg-sidebar" />
      <div className="w-px shrink-0 bg-border" />
      <div className="flex min-w-0 flex-1 flex-col">
        <div className="h-[52px] shrink-0 border-b bg-chrome" />
        <div className="min-h-0 flex-1 bg-background" />
        <div className="h-[33px] shrink-0 border-t bg-chrome" />
      </div>
    </div>
  );
}

// The back end's events, the keyboard's shortcuts and the refresh after finished transfers, in a
// component that draws nothing: what they listen to (a transfer's end, for one) never redraws the
// window around them.
function Listeners() {
  useShellEvents();
  useKeyboardShortcuts();
  useCompletionRefresh();
  return null;
}

export function AppShell() {
  const ready = useSessionPersistence();
  return (
    <>
      <Listeners />
      {ready ? <Shell /> : <EmptyFrame />}
    </>
  );
}

// Drawn again only for what it reads itself.
const Shell = memo(function Shell() {
  const setSidebarWidth = useUiStore((s) => s.setSidebarWidth);
  // The dialogs and the properties panel load once this first screen is painted.
  useEffect(() => loadAfterNextFrame(), []);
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
      <EntryTooltip />
    </div>
  );
});
