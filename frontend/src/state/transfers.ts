import { create } from "zustand";
import type { TransferEvent, TransferSummary, TransferView } from "../lib/types";

export interface Completion {
  profileId: string;
  bucket: string;
  at: number;
}

export const emptySummary: TransferSummary = {
  queued: 0,
  running: 0,
  completed: 0,
  failed: 0,
  cancelled: 0,
  skipped: 0,
  queuedBytes: 0,
  activeBytesTotal: 0,
  activeBytesDone: 0,
  speedBps: 0,
  planning: 0,
};

export const MAX_COMPLETIONS = 50;

interface TransfersState {
  jobs: Map<string, TransferView>;
  summary: TransferSummary;
  completions: Completion[];
  apply(event: TransferEvent): void;
}

export const pendingCount = (s: TransferSummary) => s.queued + s.running + s.planning;

// Field-by-field equality of two records whose values are plain values or small records (an error).
function sameRecord(a: object, b: object): boolean {
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  if (keys.length !== Object.keys(y).length) return false;
  for (const k of keys) {
    const u = x[k];
    const v = y[k];
    if (u === v) continue;
    if (typeof u !== "object" || typeof v !== "object" || u === null || v === null) return false;
    if (JSON.stringify(u) !== JSON.stringify(v)) return false;
  }
  return true;
}

// Fed only by transfer events (the start-up summary arrives as one with no jobs).
export const useTransfersStore = create<TransfersState>((set, get) => ({
  jobs: new Map(),
  summary: emptySummary,
  completions: [],
  apply(event) {
    // Views that did not change keep their identity (and the map stays the same object when nothing
    // changed), so rows drawn from them are not redrawn on every tick.
    const state = get();
    let jobs = state.jobs;
    const writable = () => (jobs === state.jobs ? (jobs = new Map(state.jobs)) : jobs);
    const added: Completion[] = [];
    const now = Date.now();
    for (const view of event.changed ?? []) {
      const previous = jobs.get(view.id);
      if (previous && sameRecord(previous, view)) continue;
      writable().set(view.id, view);
      const finished = view.status === "completed" || view.status === "failed";
      if (!finished || previous?.status === view.status || view.kind === "download") continue;
      added.push({ profileId: view.profileId, bucket: view.bucket, at: now });
      if (view.kind === "copy" || view.kind === "move") {
        const dest = (view.destination ?? "").split("/")[0];
        if (dest && dest !== view.bucket) added.push({ profileId: view.profileId, bucket: dest, at: now });
      }
    }
    for (const id of event.removed ?? []) if (jobs.has(id)) writable().delete(id);
    const summary = event.summary && !sameRecord(event.summary, state.summary) ? event.summary : state.summary;
    set({
      jobs,
      summary,
      completions: added.length ? [...state.completions, ...added].slice(-MAX_COMPLETIONS) : state.completions,
    });
  },
}));
