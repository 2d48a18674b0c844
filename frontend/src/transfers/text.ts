import { countLabel, formatBytes, formatCount, formatDuration, formatSpeed, percentOf } from "../lib/format";
import type { TransferStatus, TransferSummary, TransferView } from "../lib/types";
import { pendingCount, type TransferTab } from "../state/transfers";

export type { TransferTab } from "../state/transfers";

export const transferTabs: { id: TransferTab; label: string; count: (s: TransferSummary) => number }[] = [
  { id: "active", label: "Active", count: (s) => s.running },
  { id: "queued", label: "Queued", count: (s) => s.queued },
  { id: "completed", label: "Completed", count: (s) => s.completed + s.skipped },
  { id: "failed", label: "Failed & cancelled", count: (s) => s.failed + s.cancelled + s.failedDropped },
];

// Failures since the program started that the user has not cleared, listed or not.
export const failedCount = (s: TransferSummary) => s.failed + s.failedDropped;

export const KIND_NAMES: Record<string, string> = { upload: "Upload", download: "Download", copy: "Copy", move: "Move", delete: "Delete" };
export const kindName = (kind: string) => KIND_NAMES[kind] ?? kind.charAt(0).toUpperCase() + kind.slice(1);

// Where a transfer goes (or what it deletes), by kind.
export function transferPlace(v: TransferView): string {
  switch (v.kind) {
    case "delete":
      return `${formatCount(v.itemsDone)} deleted from ${v.bucket}`;
    case "upload":
      return `\u2192 ${v.bucket}/${v.destination}`;
    default:
      return `${v.bucket}/${v.key} \u2192 ${v.destination}`;
  }
}

export function transferLine(v: TransferView): string {
  if (v.error) return v.error.message;
  if (v.message) return v.message;
  return transferPlace(v);
}

// A row's second line: what its state says (a failure's reason, in full; cancelled; waiting),
// then the rest of the line.
export function rowLine(v: TransferView): { note: string | null; line: string } {
  if (v.error) return { note: v.error.detail ? `${v.error.message} ${v.error.detail}` : v.error.message, line: transferPlace(v) };
  if (!v.message && v.status === "cancelled") return { note: "Cancelled", line: transferPlace(v) };
  if (!v.message && v.status === "queued") return { note: "Waiting for the transfers ahead of it", line: transferPlace(v) };
  return { note: null, line: transferLine(v) };
}

const isActive = (s: TransferStatus) => s === "running" || s === "retrying";

// The sizes (or item count) under a row's progress bar, and the speed and time left while it runs.
export function progressTexts(v: TransferView): { amount: string; rate: string | null } {
  const active = isActive(v.status);
  if (v.kind === "delete") return { amount: countLabel(v.itemsDone, "object"), rate: null };
  const amount = active ? `${formatBytes(v.bytesDone)} of ${formatBytes(v.bytesTotal)}` : formatBytes(v.bytesTotal);
  if (!active) return { amount, rate: null };
  let rate = formatSpeed(v.speedBps);
  if (typeof v.etaSecs === "number") rate += ` \u00b7 ${formatDuration(v.etaSecs)}`;
  return { amount, rate };
}

export function headerText(s: TransferSummary): string {
  if (pendingCount(s) > 0) {
    let text = `${s.running} running`;
    if (s.queued > 0) text += ` \u00b7 ${formatCount(s.queued)} queued`;
    if (s.planning > 0) text += " \u00b7 listing folders\u2026";
    if (s.speedBps > 0) text += ` \u00b7 ${formatSpeed(s.speedBps)}`;
    return text;
  }
  return s.completed + failedCount(s) + s.skipped + s.cancelled > 0 ? "All transfers finished" : "No transfers";
}

// Each job weighs this many bytes besides its own in the overall progress: a request's round trip
// takes about as long as sending 256 KiB on a common link, so a queue of tiny files moves the bar
// by files and one of large files by bytes.
export const JOB_WEIGHT = 256 * 1024;

// The header's overall progress over the whole pending work: what the batch finished and the
// active jobs' bytes, against the batch's finished, active and queued work.
export function overallPercent(s: TransferSummary): number {
  const jobs = s.batchDone + s.running + s.queued;
  const done = s.batchBytesDone + Math.min(s.activeBytesDone, s.activeBytesTotal) + s.batchDone * JOB_WEIGHT;
  const total = s.batchBytesDone + s.activeBytesTotal + s.queuedBytes + jobs * JOB_WEIGHT;
  return percentOf(done, total);
}

export const emptyTabText = (tab: TransferTab) =>
  tab === "active"
    ? "Nothing is transferring right now. Drop files on the window to upload."
    : `No ${tab === "failed" ? "failed or cancelled" : tab} transfers.`;
