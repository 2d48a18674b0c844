import { useEffect, useRef } from "react";
import { useBrowserActions } from "../browser/useBrowserActions";
import { installKeyboardShortcuts, runMenuCommand } from "./commands";
import { api } from "../lib/api";
import { appEvents, isShell } from "../lib/bridge";
import { drawnAcks } from "../lib/drawnAcks";
import { toastError, toastInfo } from "../lib/toast";
import type { DragEvent, TransferEvent, TransferStatus, TransferView } from "../lib/types";
import { useNavigationStore } from "../state/navigation";
import { useTransfersStore } from "../state/transfers";
import { useUiStore } from "../state/ui";

// The innermost element at a window point that carries a drop prefix.
export function dropPrefixAt(x: number, y: number): string | undefined {
  let el: Element | null = typeof document.elementFromPoint === "function" ? document.elementFromPoint(x, y) : null;
  for (; el; el = el.parentElement) {
    const p = el.getAttribute("data-drop-prefix");
    if (p !== null) return p;
  }
  return undefined;
}

function onDrag(e: DragEvent) {
  const ui = useUiStore.getState();
  const { bucket, prefix } = useNavigationStore.getState().location;
  const kind = e.type;
  if (kind === "leave") return ui.setDropTarget(null);
  const at = () => dropPrefixAt(e.x ?? 0, e.y ?? 0) ?? prefix;
  if (kind === "enter" || kind === "over") return ui.setDropTarget({ active: true, prefix: bucket ? at() : null });
  if (kind !== "drop") return;
  ui.setDropTarget(null);
  if (!bucket) return toastInfo("Open a bucket first", "Drop files onto a bucket or folder to upload them.");
  if (!e.paths?.length) return;
  // Never replaces an open dialog: what the user typed there stays.
  if (!ui.openDialogIfFree({ type: "upload-confirm", paths: e.paths, bucket, prefix: at() }))
    toastInfo("Finish the open dialog first", "Then drop the files again to upload them.");
}

// Every status but queued: the queued tab lists its own rows.
export const PRIMED_STATUSES: TransferStatus[] = ["running", "retrying", "completed", "skipped", "failed", "cancelled"];
const PRIME_PAGE = 5000;

// The jobs the back end holds in every status of PRIMED_STATUSES, page by page.
async function listPrimedViews(): Promise<TransferView[]> {
  const out: TransferView[] = [];
  for (;;) {
    const page = await api.listTransfers(PRIMED_STATUSES, out.length, PRIME_PAGE);
    out.push(...page);
    if (page.length < PRIME_PAGE) return out;
  }
}

// Back-end events into the stores. At start-up (also after a reload of the page) the transfer store
// is primed: the summary is applied as an event unless a real event already brought newer counters,
// and the listed jobs are added except those an event told of meanwhile (changed or removed).
export function useShellEvents() {
  const actions = useBrowserActions();
  const latest = useRef(actions);
  latest.current = actions;
  useEffect(() => {
    if (!isShell()) return;
    let live = true;
    let sawEvent = false;
    const heard = new Set<string>();
    const offs: Promise<() => void>[] = [];
    const acks = drawnAcks(api.ackTransferEvent);
    const transfers = appEvents.onTransfers<TransferEvent>((ev) => {
      sawEvent = true;
      for (const v of ev.changed ?? []) heard.add(v.id);
      for (const id of ev.removed ?? []) heard.add(id);
      // Acknowledged once drawn: progress the store holds back is acknowledged when it is drawn.
      useTransfersStore.getState().apply(ev, () => acks.afterDrawing(ev.seq));
      for (const n of ev.notices ?? []) toastError(n.error, "A folder transfer stopped");
    });
    // Listening: an event sent to a page that went away is no longer awaited.
    transfers.then(() => live && acks.now()).catch(() => {});
    offs.push(transfers);
    api
      .transferSummary()
      .then((summary) => {
        if (live && !sawEvent) useTransfersStore.getState().apply({ changed: [], removed: [], summary, notices: [] });
      })
      .catch(() => {});
    listPrimedViews()
      .then((views) => {
        if (live) useTransfersStore.getState().prime(views.filter((v) => !heard.has(v.id)));
      })
      .catch(() => {});
    offs.push(appEvents.onMenu((id) => runMenuCommand(id, latest.current)));
    offs.push(appEvents.onDrag<DragEvent>(onDrag));
    offs.push(appEvents.onQuitRequested((active) => useUiStore.getState().openDialog({ type: "quit", active })));
    return () => {
      live = false;
      acks.stop();
      for (const off of offs) off.then((f) => f()).catch(() => {});
    };
  }, []);
}

export function useKeyboardShortcuts() {
  const actions = useBrowserActions();
  const latest = useRef(actions);
  latest.current = actions;
  useEffect(() => installKeyboardShortcuts(window, () => latest.current), []);
}
