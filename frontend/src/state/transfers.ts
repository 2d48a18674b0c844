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

// Fed only by transfer events (the start-up summary arrives as one with no jobs).
export const useTransfersStore = create<TransfersState>((set, get) => ({
  jobs: new Map(),
  summary: emptySummary,
  completions: [],
  apply(event) {
    const state = get();
    const jobs = new Map(state.jobs);
    const added: Completion[] = [];
    const now = Date.now();
    for (const view of event.changed ?? []) {
      const previous = jobs.get(view.id);
      jobs.set(view.id, view);
      const finished = view.status === "completed" || view.status === "failed";
      if (!finished || previous?.status === view.status || view.kind === "download") continue;
      added.push({ profileId: view.profileId, bucket: view.bucket, at: now });
      if (view.kind === "copy" || view.kind === "move") {
        const dest = (view.destination ?? "").split("/")[0];
        if (dest && dest !== view.bucket) added.push({ profileId: view.profileId, bucket: dest, at: now });
      }
    }
    for (const id of event.removed ?? []) jobs.delete(id);
    set({
      jobs,
      summary: event.summary ?? state.summary,
      completions: added.length ? [...state.completions, ...added].slice(-MAX_COMPLETIONS) : state.completions,
    });
  },
}));
