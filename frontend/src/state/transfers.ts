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
  batchDone: 0,
  batchBytesDone: 0,
  failedDropped: 0,
};

export const MAX_COMPLETIONS = 50;

interface TransfersState {
  jobs: Map<string, TransferView>;
  summary: TransferSummary;
  completions: Completion[];
  apply(event: TransferEvent): void;
  // Takes listed views of jobs the store does not hold yet; held jobs keep the view their events
  // gave them (every later change of a job comes as an event too). Adds no completions.
  prime(views: TransferView[]): void;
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

// Progress alone (bytes, speed, time left) is drawn at most once per interval: the back end reports
// running jobs four times a second, and every drawing costs the window a frame. Anything else (a
// job that starts, ends or fails, a count that changes) is drawn at once, with the progress held back.
let progressInterval = 1000;
export const setProgressInterval = (ms: number) => {
  progressInterval = ms;
};
const PROGRESS_FIELDS = new Set(["bytesDone", "itemsDone", "speedBps", "etaSecs", "activeBytesDone"]);

function sameBesidesProgress(a: object, b: object): boolean {
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  if (keys.length !== Object.keys(y).length) return false;
  return keys.every((k) => PROGRESS_FIELDS.has(k) || x[k] === y[k] || JSON.stringify(x[k]) === JSON.stringify(y[k]));
}

function progressOnly(event: TransferEvent, jobs: Map<string, TransferView>, summary: TransferSummary): boolean {
  if (event.removed?.length || event.notices?.length) return false;
  if (event.summary && !sameBesidesProgress(event.summary, summary)) return false;
  return (event.changed ?? []).every((v) => {
    const previous = jobs.get(v.id);
    return previous !== undefined && sameBesidesProgress(previous, v);
  });
}

// Events held back: the later view of a job replaces the earlier one.
function merged(a: TransferEvent, b: TransferEvent): TransferEvent {
  const changed = new Map<string, TransferView>();
  for (const v of [...(a.changed ?? []), ...(b.changed ?? [])]) changed.set(v.id, v);
  return {
    changed: [...changed.values()],
    removed: [...(a.removed ?? []), ...(b.removed ?? [])],
    notices: [...(a.notices ?? []), ...(b.notices ?? [])],
    summary: b.summary ?? a.summary,
  };
}

let heldBack: TransferEvent | null = null;
let heldTimer: ReturnType<typeof setTimeout> | null = null;
let drawnAt = -Infinity;

// Fed by transfer events (the start-up summary arrives as one with no jobs) and, once at start-up,
// by the listing of the jobs that are no longer queued: finished jobs are never reported again, so
// a reloaded page learns of them only from that listing.
export const useTransfersStore = create<TransfersState>((set, get) => ({
  jobs: new Map(),
  summary: emptySummary,
  completions: [],
  apply(incoming) {
    const now = Date.now();
    const state = get();
    if (progressOnly(incoming, state.jobs, state.summary) && now - drawnAt < progressInterval) {
      heldBack = heldBack ? merged(heldBack, incoming) : incoming;
      heldTimer ??= setTimeout(() => {
        heldTimer = null;
        const e = heldBack;
        heldBack = null;
        if (e) get().apply(e);
      }, Math.max(0, drawnAt + progressInterval - now));
      return;
    }
    const event = heldBack ? merged(heldBack, incoming) : incoming;
    heldBack = null;
    if (heldTimer) clearTimeout(heldTimer);
    heldTimer = null;
    drawnAt = now;
    // Views that did not change keep their identity (and the map stays the same object when nothing
    // changed), so rows drawn from them are not redrawn on every tick.
    let jobs = state.jobs;
    const writable = () => (jobs === state.jobs ? (jobs = new Map(state.jobs)) : jobs);
    const added: Completion[] = [];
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
  prime(views) {
    const { jobs } = get();
    const fresh = views.filter((v) => !jobs.has(v.id));
    if (!fresh.length) return;
    const next = new Map(jobs);
    for (const v of fresh) next.set(v.id, v);
    set({ jobs: next });
  },
}));
