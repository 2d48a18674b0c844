import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDown, ChevronUp } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../components/ui/button";
import { api } from "../lib/api";
import { formatCount } from "../lib/format";
import { toastError } from "../lib/toast";
import type { TransferView } from "../lib/types";
import { cn } from "../lib/utils";
import { ResizeHandle } from "../sidebar/ResizeHandle";
import { pendingCount, setProgressInterval, useTransfersStore } from "../state/transfers";
import { useUiStore } from "../state/ui";
import { useWindowActive } from "../app/windowActivity";
import { ProgressBar } from "./ProgressBar";
import { TransferRow } from "./TransferRow";
import { emptyTabText, failedCount, headerText, overallPercent, tabRows, transferTabs, type TransferTab } from "./text";

const ROW = 44;
const OVERSCAN = 8;
export const QUEUED_LIMIT = 500;
// Progress alone is drawn less often while the window is not focused or not shown (a start, an
// end or a failure is drawn at once either way), and at the usual pace again once it is.
export const PROGRESS_MS_ACTIVE = 1000;
export const PROGRESS_MS_INACTIVE = 4000;

function useProgressPace() {
  const active = useWindowActive();
  const slowed = useRef(false);
  useEffect(() => {
    if (!active) {
      setProgressInterval(PROGRESS_MS_INACTIVE);
      slowed.current = true;
    } else if (slowed.current) {
      setProgressInterval(PROGRESS_MS_ACTIVE);
      slowed.current = false;
    }
  }, [active]);
}

const run = (p: Promise<unknown>) => void p.catch((e) => toastError(e));

// The queued tab asks the back end (the store only hears of jobs once they start or change).
function useQueuedRows(enabled: boolean, queued: number): TransferView[] {
  const [rows, setRows] = useState<TransferView[]>([]);
  useEffect(() => {
    if (!enabled) return;
    let live = true;
    api
      .listTransfers(["queued"], 0, QUEUED_LIMIT)
      .then((r) => live && setRows(r))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [enabled, queued]);
  return rows;
}

function Header() {
  const summary = useTransfersStore((s) => s.summary);
  const open = useUiStore((s) => s.transferPanelOpen);
  const pending = pendingCount(summary);
  const Chevron = open ? ChevronDown : ChevronUp;
  return (
    <div className="flex h-[32px] shrink-0 items-center gap-3 px-2 text-[12px]">
      <Button variant="ghost" size="xs" aria-expanded={open} onClick={() => useUiStore.getState().toggleTransferPanel()}>
        <Chevron />
        Transfers
      </Button>
      {pending > 0 && <ProgressBar className="w-32" value={overallPercent(summary)} label="Overall progress" />}
      <span className="truncate text-muted-foreground">{headerText(summary)}</span>
      {failedCount(summary) > 0 && <span className="text-destructive">{formatCount(failedCount(summary))} failed</span>}
      <div className="ml-auto flex items-center gap-1">
        {summary.failed > 0 && (
          <Button variant="ghost" size="xs" onClick={() => run(api.retryFailedTransfers())}>
            Retry failed
          </Button>
        )}
        {pending > 0 && (
          <Button variant="ghost" size="xs" onClick={() => run(api.cancelAllTransfers())}>
            Cancel all
          </Button>
        )}
        {summary.completed + summary.skipped + summary.cancelled > 0 && (
          <Button variant="ghost" size="xs" onClick={() => run(api.clearTransfers(false))}>
            Clear finished
          </Button>
        )}
      </div>
    </div>
  );
}

// `more`: the line after the rows for what the list leaves out, if anything.
function Rows({ rows, more }: { rows: TransferView[]; more: string | null }) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW,
    overscan: OVERSCAN,
    getItemKey: (i) => rows[i].id,
    initialRect: { width: 0, height: 4 * ROW },
  });
  return (
    <div ref={scrollRef} role="grid" aria-label="Transfer list" className="min-h-0 flex-1 overflow-y-auto">
      <div style={{ height: virtual.getTotalSize(), position: "relative" }}>
        {virtual.getVirtualItems().map((v) => (
          // Contained in size, layout and paint: a status icon's turn redraws its own row only.
          <div key={v.key} className="absolute inset-x-0 [contain:strict]" style={{ top: v.start, height: ROW }}>
            <TransferRow view={rows[v.index]} shaded={v.index % 2 === 1} />
          </div>
        ))}
      </div>
      {more && <div className="px-3 py-2 text-[12px] text-muted-foreground">{more}</div>}
    </div>
  );
}

function Body({ tab, setTab }: { tab: TransferTab; setTab: (tab: TransferTab) => void }) {
  const jobs = useTransfersStore((s) => s.jobs);
  const summary = useTransfersStore((s) => s.summary);
  const queuedRows = useQueuedRows(tab === "queued", summary.queued);
  const storeRows = useMemo(() => (tab === "queued" ? [] : tabRows(jobs, tab)), [jobs, tab]);
  const rows = tab === "queued" ? queuedRows : storeRows;
  // The queued tab lists its first rows; the failed tab leaves out failures no longer held.
  const unlisted = tab === "queued" ? Math.max(0, summary.queued - rows.length) : tab === "failed" ? summary.failedDropped : 0;
  const more = unlisted > 0 ? `and ${formatCount(unlisted)} more${tab === "failed" ? " failed" : ""}` : null;
  return (
    <>
      <div role="tablist" aria-label="Transfer status" className="flex shrink-0 gap-1 border-y px-2 py-1">
        {transferTabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            onClick={() => setTab(t.id)}
            className={cn(
              "rounded px-2 py-0.5 text-[12px] text-muted-foreground hover:bg-accent",
              tab === t.id && "bg-accent font-medium text-foreground",
            )}
          >
            {t.label} <span className="tabular-nums">{formatCount(t.count(summary))}</span>
          </button>
        ))}
      </div>
      {rows.length === 0 && !more ? (
        <div className="flex flex-1 items-center justify-center p-4 text-[12px] text-muted-foreground">{emptyTabText(tab)}</div>
      ) : (
        <Rows rows={rows} more={more} />
      )}
    </>
  );
}

// The bottom strip: the queue's summary, and while expanded the transfers of one tab.
export function TransferPanel() {
  useProgressPace();
  const active = useWindowActive();
  const open = useUiStore((s) => s.transferPanelOpen);
  const height = useUiStore((s) => s.transferPanelHeight);
  // The chosen tab outlives folding: the body unmounts, the panel does not.
  const [tab, setTab] = useState<TransferTab>("active");
  return (
    <section
      aria-label="Transfers"
      data-motion={active ? "running" : "paused"}
      className="flex shrink-0 flex-col border-t bg-chrome"
      style={open ? { height } : undefined}
    >
      {open && (
        <ResizeHandle
          axis="y"
          label="Resize transfers panel"
          onResize={(dy) => {
            const ui = useUiStore.getState();
            ui.setTransferPanelHeight(ui.transferPanelHeight - dy);
          }}
        />
      )}
      <Header />
      {open && <Body tab={tab} setTab={setTab} />}
    </section>
  );
}
