import {
  ArrowDownToLine,
  ArrowUpFromLine,
  CircleAlert,
  CircleCheck,
  CircleDashed,
  CircleSlash,
  Copy,
  FolderInput,
  FolderOpen,
  LoaderCircle,
  RefreshCw,
  RotateCcw,
  SkipForward,
  Trash2,
  X,
} from "lucide-react";
import { memo, type ComponentType } from "react";
import { Button } from "../components/ui/button";
import { WithTooltip } from "../components/ui/tooltip";
import { api } from "../lib/api";
import { percentOf } from "../lib/format";
import { toastError } from "../lib/toast";
import type { TransferView } from "../lib/types";
import { cn } from "../lib/utils";
import { ProgressBar } from "./ProgressBar";
import { kindName, progressTexts, transferLine } from "./text";

type Icon = ComponentType<{ className?: string; "aria-label"?: string; "aria-hidden"?: boolean; role?: string }>;

const KIND_ICONS: Record<string, Icon> = { upload: ArrowUpFromLine, download: ArrowDownToLine, copy: Copy, move: FolderInput, delete: Trash2 };

// Running and retrying rows turn their icon: a transform alone, stepped (a few frames a second, the
// page drawing nothing in between) and paused while the window is not watched (index.css).
const STATUS_ICONS: Record<string, [Icon, string, string]> = {
  completed: [CircleCheck, "Completed", "text-success"],
  failed: [CircleAlert, "Failed", "text-destructive"],
  cancelled: [CircleSlash, "Cancelled", "text-muted-foreground"],
  skipped: [SkipForward, "Skipped", "text-muted-foreground"],
  retrying: [RefreshCw, "Retrying", "text-warning transfer-turn-slow"],
  running: [LoaderCircle, "Running", "text-primary transfer-spin"],
};

export function StatusIcon({ status }: { status: string }) {
  const [I, label, tone] = STATUS_ICONS[status] ?? [CircleDashed, "Queued", "text-muted-foreground"];
  return <I role="img" aria-label={label} className={cn("size-4", tone)} />;
}

const run = (p: Promise<unknown>) => void p.catch((e) => toastError(e));

const pending = (s: string) => s === "running" || s === "retrying" || s === "queued";

// One transfer; drawn again only when its view object changes.
export const TransferRow = memo(function TransferRow({ view: v, shaded }: { view: TransferView; shaded: boolean }) {
  const name = v.name;
  const Kind = KIND_ICONS[v.kind] ?? ArrowUpFromLine;
  const line = transferLine(v);
  const { amount, rate } = progressTexts(v);
  const percent = v.kind === "delete" ? percentOf(v.itemsDone, v.itemsTotal) : percentOf(v.bytesDone, v.bytesTotal);
  return (
    <div
      role="row"
      aria-label={name}
      data-transfer-id={v.id}
      className={cn("grid h-[44px] items-center gap-2 px-3 text-[12px]", shaded && "bg-muted/35")}
      style={{ gridTemplateColumns: "20px minmax(0,1fr) 200px auto" }}
    >
      <StatusIcon status={v.status} />
      <div className="min-w-0">
        <div className="flex min-w-0 items-center gap-1.5">
          <Kind aria-hidden className="size-3.5 shrink-0 text-muted-foreground" />
          <span className="truncate font-semibold" title={name}>{name}</span>
          {v.multipart && <span className="rounded border px-1 text-[10px] text-muted-foreground">multipart</span>}
          {v.attempt > 1 && <span className="shrink-0 text-[11px] text-warning">attempt {v.attempt}</span>}
        </div>
        <div className={cn("truncate text-[11px] text-muted-foreground", v.error && "text-destructive")} title={v.error?.detail || line}>
          {line}
        </div>
      </div>
      <div className="min-w-0">
        {pending(v.status) && <ProgressBar value={percent} label={`${kindName(v.kind)} progress`} />}
        <div className="mt-1 flex justify-between gap-2 text-[11px] tabular-nums text-muted-foreground">
          <span className="truncate">{amount}</span>
          {rate && <span className="truncate">{rate}</span>}
        </div>
      </div>
      <div className="flex items-center">
        {pending(v.status) && (
          <WithTooltip label="Cancel">
            <Button variant="ghost" size="icon-xs" aria-label={`Cancel ${name}`} onClick={() => run(api.cancelTransfer(v.id))}>
              <X />
            </Button>
          </WithTooltip>
        )}
        {(v.status === "failed" || v.status === "cancelled") && (
          <WithTooltip label="Retry from the beginning">
            <Button variant="ghost" size="icon-xs" aria-label={`Retry ${name}`} onClick={() => run(api.retryTransfer(v.id))}>
              <RotateCcw />
            </Button>
          </WithTooltip>
        )}
        {v.status === "completed" && v.kind === "download" && (
          <WithTooltip label="Show in file manager">
            <Button variant="ghost" size="icon-xs" aria-label={`Show ${name}`} onClick={() => run(api.revealTransfer(v.id))}>
              <FolderOpen />
            </Button>
          </WithTooltip>
        )}
      </div>
    </div>
  );
});
