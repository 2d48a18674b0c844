import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDown, ChevronUp } from "lucide-react";
import { memo, useEffect, useRef, useState, type ReactNode } from "react";
import { Button } from "../components/ui/button";
import { api } from "../lib/api";
import { formatCount } from "../lib/format";
import type { TransferView } from "../lib/types";
import { cn } from "../lib/utils";
import { ResizeHandle } from "../sidebar/ResizeHandle";
import { pendingCount, setProgressInterval, tabOrder, useTransfersStore, type StoreTab } from "../state/transfers";
import { useUiStore } from "../state/ui";
import { useWindowActive } from "../components/windowActivity";
import { ProgressBar } from "./ProgressBar";
import { run, TransferRow } from "./TransferRow";
import { emptyTabText, failedCount, headerText, overallPercent, transferTabs, type TransferTab } from "./text";

const ROW = 44;
const OVERSCAN = 2;
export const QUEUED_LIMIT = 500;
// Progress alone is drawn once per interval, a start, an end or a failure once a second or once
// per half interval, whichever is longer (state/transfers.ts): less often while the window is not
// focused or not shown, and at the usual pace again once it is.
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

// The queued tab asks the back end (the store only hears of jobs once they start or change): again
// when the count changes, one request at a time (a change while one is out asks once more after it).
function useQueuedRows(queued: number): TransferView[] {
  const [rows, setRows] = useState<TransferView[]>([]);
  const asking = useRef({ live: true, busy: false, again: false });
  useEffect(() => {
    const a = asking.current;
    a.live = true;
    return () => {
      a.live = false;
    };
  }, []);
  useEffect(() => {
    const a = asking.current;
    const ask = () => {
      a.busy = true;
      a.again = false;
      api
        .listTransfers(["queued"], 0, QUEUED_LIMIT)
        .then((r) => a.live && setRows(r))
        .catch(() => {})
        .finally(() => {
          a.busy = false;
          if (a.again && a.live) ask();
        });
    };
    if (a.busy) a.again = true;
    else ask();
  }, [queued]);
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
      <HeaderActions retry={summary.failed > 0} cancel={pending > 0} clear={summary.completed + summary.skipped + summary.cancelled > 0} />
    </div>
  );
}

// Drawn again only when a button comes or goes, not with every count.
const HeaderActions = memo(function HeaderActions({ retry, cancel, clear }: { retry: boolean; cancel: boolean; clear: boolean }) {
  return (
    <div className="ml-auto flex items-center gap-1">
      {retry && (
        <Button variant="ghost" size="xs" onClick={() => run(api.retryFailedTransfers())}>
          Retry failed
        </Button>
      )}
      {cancel && (
        <Button variant="ghost" size="xs" onClick={() => run(api.cancelAllTransfers())}>
          Cancel all
        </Button>
      )}
      {clear && (
        <Button variant="ghost" size="xs" onClick={() => run(api.clearTransfers(false))}>
          Clear finished
        </Button>
      )}
    </div>
  );
});

// A virtual list of `count` rows: only those in view (and a few beside them) are drawn, in the
// normal flow below a padding as tall as the rows before them. Rows are not positioned one by one:
// every positioned or paint-contained box is a layer of its own, and the page walks its layers
// at every frame. The list as a whole is one compositing layer: in the page's own layer a changed
// text in a row repainted the list from that row to its end. `more`: the line after the rows for
// what the list leaves out, if anything. Rows are keyed by their job (`keyAt`), so that a row's
// focus and a press on it stay with its transfer while others come and go around it; every
// second row is shaded by its place, outside the row, so a row that only moves is not drawn again.
function Rows({ count, row, keyAt, more }: { count: number; row: (i: number) => ReactNode; keyAt: (i: number) => string; more: string | null }) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW,
    overscan: OVERSCAN,
    getItemKey: keyAt,
    initialRect: { width: 0, height: 4 * ROW },
  });
  const items = virtual.getVirtualItems();
  return (
    <div ref={scrollRef} role="grid" aria-label="Transfer list" className="min-h-0 flex-1 overflow-y-auto [will-change:transform]">
      <div className="box-border" style={{ height: virtual.getTotalSize(), paddingTop: items[0]?.start ?? 0 }}>
        {items.map((v) => (
          <div key={v.key} className={cn(v.index % 2 === 1 && "bg-muted/35")} style={{ height: ROW }}>
            {row(v.index)}
          </div>
        ))}
      </div>
      {more && <div className="px-3 py-2 text-[12px] text-muted-foreground">{more}</div>}
    </div>
  );
}

const EmptyTab = ({ tab }: { tab: TransferTab }) => (
  <div className="flex flex-1 items-center justify-center p-4 text-[12px] text-muted-foreground">{emptyTabText(tab)}</div>
);

// One row of the store: drawn again only when its own job changes.
const StoreRow = memo(function StoreRow({ id }: { id: string }) {
  const view = useTransfersStore((s) => s.jobs.get(id));
  return view ? <TransferRow view={view} /> : null;
});

// A tab of the store's jobs: drawn again when its rows or their order change, not when a job in
// it only moves on.
function StoreRows({ tab }: { tab: StoreTab }) {
  useTransfersStore((s) => s.tabVersions[tab]);
  const dropped = useTransfersStore((s) => (tab === "failed" ? s.summary.failedDropped : 0));
  const order = tabOrder(tab);
  // The failed tab leaves out failures no longer held.
  const more = dropped > 0 ? `and ${formatCount(dropped)} more failed` : null;
  if (order.size === 0 && !more) return <EmptyTab tab={tab} />;
  return (
    <Rows
      count={order.size}
      row={(i) => <StoreRow id={order.idAt(i)} />}
      keyAt={(i) => order.idAt(i)}
      more={more}
    />
  );
}

// The queued tab lists its first rows and counts the rest.
function QueuedRows() {
  const queued = useTransfersStore((s) => s.summary.queued);
  const rows = useQueuedRows(queued);
  const unlisted = Math.max(0, queued - rows.length);
  const more = unlisted > 0 ? `and ${formatCount(unlisted)} more` : null;
  if (rows.length === 0 && !more) return <EmptyTab tab="queued" />;
  return (
    <Rows
      count={rows.length}
      row={(i) => <TransferRow view={rows[i]} />}
      keyAt={(i) => rows[i].id}
      more={more}
    />
  );
}

function TabButton({ t, selected, onSelect }: { t: (typeof transferTabs)[number]; selected: boolean; onSelect: () => void }) {
  const count = useTransfersStore((s) => t.count(s.summary));
  return (
    <button
      type="button"
      role="tab"
      aria-selected={selected}
      onClick={onSelect}
      className={cn(
        "rounded px-2 py-0.5 text-[12px] text-muted-foreground hover:bg-accent",
        selected && "bg-accent font-medium text-foreground",
      )}
    >
      {t.label} <span className="tabular-nums">{formatCount(count)}</span>
    </button>
  );
}

function Body({ tab, setTab }: { tab: TransferTab; setTab: (tab: TransferTab) => void }) {
  return (
    <>
      <div role="tablist" aria-label="Transfer status" className="flex shrink-0 gap-1 border-y px-2 py-1">
        {transferTabs.map((t) => (
          <TabButton key={t.id} t={t} selected={tab === t.id} onSelect={() => setTab(t.id)} />
        ))}
      </div>
      {tab === "queued" ? <QueuedRows /> : <StoreRows tab={tab} />}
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
      {/* Contained in size, layout and paint: an update lays out and draws the panel alone, never
          the listing above it. */}
      <div className={cn("flex min-h-0 flex-col [contain:strict]", open ? "flex-1" : "h-[32px]")}>
        <Header />
        {open && <Body tab={tab} setTab={setTab} />}
      </div>
    </section>
  );
}
