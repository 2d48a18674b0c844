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
  RotateCcw,
  SkipForward,
  Trash2,
  X,
} from "lucide-react";
import { memo, useEffect, useRef, type ComponentType } from "react";
import { Button } from "../components/ui/button";
import { WithTooltip } from "../components/ui/tooltip";
import { api } from "../lib/api";
import { BEAT_MS, DRAW_BEAT_MS } from "../lib/beat";
import { percentOf } from "../lib/format";
import { drawNextAtOnce } from "../state/transfers";
import { toastError } from "../lib/toast";
import type { TransferView } from "../lib/types";
import { cn } from "../lib/utils";
import { ProgressBar } from "./ProgressBar";
import { kindName, progressTexts, rowLine } from "./text";
import { turnWhileMounted } from "./turning";

type Icon = ComponentType<{ className?: string; "aria-label"?: string; "aria-hidden"?: boolean; role?: string }>;

const KIND_ICONS: Record<string, Icon> = { upload: ArrowUpFromLine, download: ArrowDownToLine, copy: Copy, move: FolderInput, delete: Trash2 };

const STATUS_ICONS: Record<string, [Icon, string, string]> = {
  completed: [CircleCheck, "Completed", "text-success"],
  failed: [CircleAlert, "Failed", "text-destructive"],
  cancelled: [CircleSlash, "Cancelled", "text-muted-foreground"],
  skipped: [SkipForward, "Skipped", "text-muted-foreground"],
};

// The strokes of the spinner and of the turning arrows (the shapes of the icon set's LoaderCircle
// and RefreshCw).
const SPINNER = ["M21 12a9 9 0 1 1-6.219-8.56"];
const ARROWS = ["M3 12a9 9 0 0 1 9-9 9.75 9.75 0 0 1 6.74 2.74L21 8", "M21 3v5h-5", "M21 12a9 9 0 0 1-9 9 9.75 9.75 0 0 1-6.74-2.74L3 16", "M8 16H3v5"];
// Both turn once in 2 seconds: the spinner in four steps, one on every drawing beat (where the
// panel's held drawings fall, so a folder upload's drawing and a step share a frame), and the
// arrows, which look alike half a turn apart, in eight.
const TURNING: Record<string, { paths: string[]; steps: number; stepMs: number; label: string; tone: string }> = {
  running: { paths: SPINNER, steps: 4, stepMs: DRAW_BEAT_MS, label: "Running", tone: "text-primary" },
  retrying: { paths: ARROWS, steps: 8, stepMs: BEAT_MS, label: "Retrying", tone: "text-warning" },
};

// An icon that turns in steps (turning.ts): one drawing of it per step, each turned a step further
// and stacked on the others in one grid cell, the drawing of the current step in the icon's colour
// and the others transparent. Each drawing is a box of its own: the page repaints a box whose
// colour changes in place, while a change inside a drawing (a transform, a stroke) had it repaint
// the whole pane below the toolbar. The drawings share a grid cell rather than being positioned:
// every positioned box is a layer of its own, which the page walks at every frame.
function TurningIcon({ paths, steps, stepMs, label, tone }: (typeof TURNING)[string]) {
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => turnWhileMounted(ref.current!), []);
  return (
    <span ref={ref} role="img" aria-label={label} data-steps={steps} data-step-ms={stepMs} data-step={0} className={cn("transfer-turning grid size-4", tone)}>
      {Array.from({ length: steps }, (_, k) => (
        <svg
          key={k}
          aria-hidden
          viewBox="0 0 24 24"
          fill="none"
          stroke="currentColor"
          strokeWidth={2}
          strokeLinecap="round"
          strokeLinejoin="round"
          className="size-4 [grid-area:1/1]"
        >
          <g transform={k ? `rotate(${(360 / steps) * k} 12 12)` : undefined}>
            {paths.map((d) => (
              <path key={d} d={d} />
            ))}
          </g>
        </svg>
      ))}
    </span>
  );
}

// The parts of a row drawn again only when what they show changes: a row that only moves on
// leaves its icons and its buttons as they are.
export const StatusIcon = memo(function StatusIcon({ status }: { status: string }) {
  const turning = TURNING[status];
  if (turning) return <TurningIcon {...turning} />;
  const [I, label, tone] = STATUS_ICONS[status] ?? [CircleDashed, "Queued", "text-muted-foreground"];
  return <I role="img" aria-label={label} className={cn("size-4", tone)} />;
});

const KindIcon = memo(function KindIcon({ kind }: { kind: string }) {
  const Kind = KIND_ICONS[kind] ?? ArrowUpFromLine;
  return <Kind aria-hidden className="size-3.5 shrink-0 text-muted-foreground" />;
});

// A transfer command from the panel: its outcome is drawn as soon as the back end reports it.
export const run = (p: Promise<unknown>) => {
  drawNextAtOnce();
  void p.catch((e) => toastError(e));
};

const pending = (s: string) => s === "running" || s === "retrying" || s === "queued";

// Every column but the name's has a fixed width (the last holds one small button, or none), so a
// new row is laid out without measuring its contents first.
const ROW_COLUMNS = "20px minmax(0,1fr) 200px 24px";

// One transfer; drawn again only when its view object changes.
export const TransferRow = memo(function TransferRow({ view: v }: { view: TransferView }) {
  const name = v.name;
  const { note, line } = rowLine(v);
  const { amount, rate } = progressTexts(v);
  const percent = v.kind === "delete" ? percentOf(v.itemsDone, v.itemsTotal) : percentOf(v.bytesDone, v.bytesTotal);
  return (
    <div
      role="row"
      aria-label={name}
      data-transfer-id={v.id}
      className="grid h-[44px] items-center gap-2 px-3 text-[12px]"
      style={{ gridTemplateColumns: ROW_COLUMNS }}
    >
      <StatusIcon status={v.status} />
      <div className="min-w-0">
        <div className="flex min-w-0 items-center gap-1.5">
          <KindIcon kind={v.kind} />
          <span className="truncate font-semibold" title={name}>{name}</span>
          {v.multipart && <span className="rounded border px-1 text-[10px] text-muted-foreground">multipart</span>}
          {v.attempt > 1 && <span className="shrink-0 text-[11px] text-warning">attempt {v.attempt}</span>}
        </div>
        <div className="flex min-w-0 gap-1.5 text-[11px] text-muted-foreground" title={note ? `${note} \u00b7 ${line}` : line}>
          {note && <span className={cn("min-w-0 truncate", v.error && "text-destructive")}>{note}</span>}
          {/* Beside a note the rest keeps up to half of the line. */}
          <span className={cn("truncate", note && "max-w-[50%] shrink-0")}>{line}</span>
        </div>
      </div>
      <div className="min-w-0">
        {pending(v.status) && <ProgressBar value={percent} label={`${kindName(v.kind)} progress`} />}
        <div className="mt-1 flex justify-between gap-2 text-[11px] tabular-nums text-muted-foreground">
          <span className="truncate">{amount}</span>
          {rate && <span className="truncate">{rate}</span>}
        </div>
      </div>
      <RowActions id={v.id} name={name} status={v.status} kind={v.kind} />
    </div>
  );
});

const RowActions = memo(function RowActions({ id, name, status, kind }: { id: string; name: string; status: string; kind: string }) {
  return (
    <div className="flex items-center">
      {pending(status) && (
        <WithTooltip label="Cancel">
          <Button variant="ghost" size="icon-xs" aria-label={`Cancel ${name}`} onClick={() => run(api.cancelTransfer(id))}>
            <X />
          </Button>
        </WithTooltip>
      )}
      {(status === "failed" || status === "cancelled") && (
        <WithTooltip label="Retry from the beginning">
          <Button variant="ghost" size="icon-xs" aria-label={`Retry ${name}`} onClick={() => run(api.retryTransfer(id))}>
            <RotateCcw />
          </Button>
        </WithTooltip>
      )}
      {status === "completed" && kind === "download" && (
        <WithTooltip label="Show in file manager">
          <Button variant="ghost" size="icon-xs" aria-label={`Show ${name}`} onClick={() => run(api.revealTransfer(id))}>
            <FolderOpen />
          </Button>
        </WithTooltip>
      )}
    </div>
  );
});
