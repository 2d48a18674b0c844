import { useState } from "react";
import { CircleAlert, Download, LoaderCircle, RefreshCw, TriangleAlert } from "lucide-react";
import { api } from "../lib/api";
import { toAppError } from "../lib/bridge";
import { formatBytes, percentOf } from "../lib/format";
import { toastError, toastSuccess } from "../lib/toast";
import type { UpdateEvent, UpdateInfo } from "../lib/types";
import { Button } from "../components/ui/button";
import { Progress } from "../components/ui/progress";
import { destructiveSolid } from "../components/FormDialog";
import { pendingCount, useTransfersStore } from "../state/transfers";

const RELEASE_DATE = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{1,2}):(\d{2}):(\d{2})(?:\.(\d+))?\s*(Z|[+-]\d{2}:\d{2}(?::\d{2})?)$/;

// The release date as a local date. The back end writes "2024-03-01 9:05:00.0 +00:00:00": the UTC
// offset becomes "Z"; a form the web view's date reader refuses is read field by field. Null when
// the text is no date at all.
export function parseReleaseDate(text: string): Date | null {
  const t = text.replace(" +00:00:00", "Z");
  const direct = new Date(t);
  if (!Number.isNaN(direct.getTime())) return direct;
  const m = RELEASE_DATE.exec(t.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s, frac, zone] = m;
  const ms = frac ? Math.round(Number(`0.${frac}`) * 1000) : 0;
  let at = Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s), ms);
  if (zone !== "Z") {
    const [oh, om, os = "0"] = zone.slice(1).split(":");
    const offset = (Number(oh) * 3600 + Number(om) * 60 + Number(os)) * 1000;
    at -= zone[0] === "-" ? -offset : offset;
  }
  const date = new Date(at);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function releasedText(text: string): string {
  const d = parseReleaseDate(text);
  return `Released ${d ? d.toLocaleDateString() : text}`;
}

export function activeWarning(n: number): string {
  const one = n === 1;
  return `${n} transfer${one ? " is" : "s are"} still active. Installing would interrupt ${one ? "it" : "them"}; interrupted transfers must be started again.`;
}

type Phase = { kind: "idle" } | { kind: "downloading"; done: number; total: number | null } | { kind: "installing" } | { kind: "ready" };

export function UpdatePanel({ info, onCancel }: { info: UpdateInfo; onCancel?: () => void }) {
  const pending = useTransfersStore((s) => pendingCount(s.summary));
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [error, setError] = useState<string | null>(null);

  const install = async (cancelActiveTransfers: boolean) => {
    setError(null);
    setPhase({ kind: "downloading", done: 0, total: null });
    const onEvent = (e: UpdateEvent) => {
      if (e.event === "started") setPhase({ kind: "downloading", done: 0, total: e.contentLength ?? null });
      else if (e.event === "progress")
        setPhase((p) => ({ kind: "downloading", done: e.downloaded, total: p.kind === "downloading" ? p.total : null }));
      else setPhase({ kind: "installing" });
    };
    try {
      await api.installUpdate(cancelActiveTransfers, onEvent);
      setPhase({ kind: "ready" });
    } catch (e) {
      setPhase({ kind: "idle" });
      setError(toAppError(e).message);
      // A fresh check lets the back end hold an update for another attempt.
      api.checkForUpdate().catch(() => {});
    }
  };

  return (
    <div className="grid gap-3 rounded-lg border p-3 text-[13px]" aria-label="Update" role="region">
      <div>
        <p className="font-semibold">
          Ostrel {info.version} is available <span className="font-normal text-muted-foreground">(you have {info.currentVersion})</span>
        </p>
        {info.date && <p className="text-[12px] text-muted-foreground">{releasedText(info.date)}</p>}
      </div>
      {info.notes && (
        <div className="selectable max-h-40 overflow-y-auto rounded-md bg-muted/50 p-2 text-[12px] whitespace-pre-wrap select-text">{info.notes}</div>
      )}
      {error && (
        <p role="alert" className="flex gap-1.5 text-destructive">
          <CircleAlert className="mt-0.5 size-4 shrink-0" aria-hidden />
          {error}
        </p>
      )}
      {phase.kind === "downloading" && (
        <div className="grid gap-1.5">
          <Progress value={phase.total ? percentOf(phase.done, phase.total) : 5} aria-label="Update download progress" />
          <p className="text-[12px] text-muted-foreground">
            Downloading {formatBytes(phase.done)}
            {phase.total ? ` of ${formatBytes(phase.total)}` : ""}… The signature is verified before anything is installed.
          </p>
        </div>
      )}
      {phase.kind === "installing" && (
        <p className="flex items-center text-[12px] text-muted-foreground">
          <LoaderCircle className="size-4 animate-spin" aria-hidden /> Signature verified. Installing…
        </p>
      )}
      {phase.kind === "ready" && (
        <div className="flex items-center justify-between gap-3">
          <p>The update is installed. Restart Ostrel to finish.</p>
          <Button onClick={() => void api.restartApp().catch((e) => toastError(e))}>Restart now</Button>
        </div>
      )}
      {phase.kind === "idle" && (
        <>
          {pending > 0 && (
            <p className="flex gap-2 rounded-md border border-amber-500/40 bg-amber-500/10 p-2.5">
              <TriangleAlert className="mt-0.5 size-4 shrink-0 text-amber-600" aria-hidden />
              {activeWarning(pending)}
            </p>
          )}
          <div className="flex justify-end gap-2">
            {onCancel && (
              <Button variant="outline" onClick={onCancel}>
                Later
              </Button>
            )}
            {pending > 0 ? (
              <Button className={destructiveSolid} onClick={() => install(true)}>
                Cancel transfers and install
              </Button>
            ) : (
              <Button onClick={() => install(false)}>
                <Download aria-hidden /> Download and install
              </Button>
            )}
          </div>
        </>
      )}
    </div>
  );
}

export function UpdateCheck() {
  const [checking, setChecking] = useState(false);
  const [answer, setAnswer] = useState<UpdateInfo | null | undefined>(undefined);
  const check = async () => {
    setChecking(true);
    try {
      const found = await api.checkForUpdate();
      setAnswer(found ?? null);
      if (!found) toastSuccess("Ostrel is up to date");
    } catch (e) {
      toastError(e);
    } finally {
      setChecking(false);
    }
  };
  return (
    <div className="grid gap-3 py-3">
      <div>
        <Button variant="outline" size="sm" disabled={checking} onClick={check}>
          {checking ? <LoaderCircle className="animate-spin" aria-hidden /> : <RefreshCw aria-hidden />}
          Check for updates
        </Button>
      </div>
      {answer === null && <p className="text-[13px] text-muted-foreground">You're running the latest version.</p>}
      {answer && <UpdatePanel key={answer.version} info={answer} />}
    </div>
  );
}
