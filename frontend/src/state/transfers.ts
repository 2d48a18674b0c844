import { create } from "zustand";
import type { TransferEvent, TransferSummary, TransferView } from "../lib/types";
import { drawingPace, type DrawingPace } from "./drawingPace";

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

export type TransferTab = "active" | "queued" | "completed" | "failed";
// The tabs whose rows come from the store (the queued tab asks the back end).
export type StoreTab = Exclude<TransferTab, "queued">;

const TAB_OF: Record<string, StoreTab | undefined> = {
  running: "active",
  retrying: "active",
  completed: "completed",
  skipped: "completed",
  failed: "failed",
  cancelled: "failed",
};

const when = (v: TransferView) => v.finishedAt ?? v.startedAt ?? v.createdAt;

// The ids of one tab ordered by finish, start or creation time, oldest first (rows are drawn
// newest first): a change moves one entry, found by binary search, and nothing walks every job.
export class TabOrder {
  private readonly at: string[] = [];
  private readonly ids: string[] = [];

  get size() {
    return this.ids.length;
  }
  // The id of row `row`, newest first.
  idAt(row: number): string {
    return this.ids[this.ids.length - 1 - row];
  }
  // The ids newest first (tests; the panel reads rows one at a time).
  newestFirst(): string[] {
    return [...this.ids].reverse();
  }
  private bound(t: string, upper: boolean): number {
    let lo = 0;
    let hi = this.at.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.at[mid] < t || (upper && this.at[mid] === t)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  insert(id: string, t: string) {
    const i = this.bound(t, true);
    this.at.splice(i, 0, t);
    this.ids.splice(i, 0, id);
  }
  remove(id: string, t: string) {
    for (let i = this.bound(t, false); i < this.at.length && this.at[i] === t; i++) {
      if (this.ids[i] !== id) continue;
      this.at.splice(i, 1);
      this.ids.splice(i, 1);
      return;
    }
  }
}

type TabOrders = Record<StoreTab, TabOrder>;
export type TabVersions = Record<StoreTab, number>;

interface TransfersState {
  // Changed in place: an update touches only the jobs it names. `version` moves with every change
  // of the map, `tabVersions` with every change of a tab's rows or their order.
  jobs: Map<string, TransferView>;
  version: number;
  tabVersions: TabVersions;
  summary: TransferSummary;
  completions: Completion[];
  // `applied` runs once the event is in the store: at once, or for progress held back, when it is
  // drawn (the page acknowledges the event then, so the back end merges what follows meanwhile).
  apply(event: TransferEvent, applied?: () => void): void;
  // Takes listed views of jobs the store does not hold yet; held jobs keep the view their events
  // gave them (every later change of a job comes as an event too). Adds no completions.
  prime(views: TransferView[]): void;
  // When events are drawn: progress held back to the pace of the window, a user's action at once.
  pace: DrawingPace<TransferEvent>;
}

export const setProgressInterval = (ms: number) => useTransfersStore.getState().pace.setInterval(ms);
export const drawNextAtOnce = () => useTransfersStore.getState().pace.drawNextAtOnce();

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

// The tab orders of a job map; a map put in whole (at start, by tests) is ordered once.
const orders = new WeakMap<Map<string, TransferView>, TabOrders>();
function ordersOf(jobs: Map<string, TransferView>): TabOrders {
  let o = orders.get(jobs);
  if (o) return o;
  o = { active: new TabOrder(), completed: new TabOrder(), failed: new TabOrder() };
  const sorted = [...jobs.values()].filter((v) => TAB_OF[v.status]).sort((a, b) => (when(a) < when(b) ? -1 : when(a) > when(b) ? 1 : 0));
  for (const v of sorted) o[TAB_OF[v.status]!].insert(v.id, when(v));
  orders.set(jobs, o);
  return o;
}

// The rows of a tab of the store as it is now.
export const tabOrder = (tab: StoreTab): TabOrder => ordersOf(useTransfersStore.getState().jobs)[tab];

// Puts `view` in place of `previous` (either may be absent) in the map and the tab orders; answers
// the tabs whose rows changed.
function place(jobs: Map<string, TransferView>, o: TabOrders, id: string, previous: TransferView | undefined, view: TransferView | undefined, moved: Set<StoreTab>) {
  const from = previous && TAB_OF[previous.status];
  const to = view && TAB_OF[view.status];
  if (view) jobs.set(id, view);
  else jobs.delete(id);
  if (from === to && (!from || when(previous!) === when(view!))) return;
  if (from) {
    o[from].remove(id, when(previous!));
    moved.add(from);
  }
  if (to) {
    o[to].insert(id, when(view!));
    moved.add(to);
  }
}

function nextVersions(v: TabVersions, moved: Set<StoreTab>): TabVersions {
  if (!moved.size) return v;
  const out = { ...v };
  for (const t of moved) out[t]++;
  return out;
}

// Fed by transfer events (the start-up summary arrives as one with no jobs) and, once at start-up,
// by the listing of the jobs that are no longer queued: finished jobs are never reported again, so
// a reloaded page learns of them only from that listing. The work per event follows what it names.
export const useTransfersStore = create<TransfersState>((set, get) => {
  // Puts an event into the store now. Views that did not change keep their identity, so rows
  // drawn from them are not redrawn.
  const applyNow = (event: TransferEvent, now: number) => {
    const state = get();
    const { jobs } = state;
    const o = ordersOf(jobs);
    const moved = new Set<StoreTab>();
    let touched = false;
    const added: Completion[] = [];
    for (const view of event.changed ?? []) {
      const previous = jobs.get(view.id);
      if (previous && sameRecord(previous, view)) continue;
      place(jobs, o, view.id, previous, view, moved);
      touched = true;
      const finished = view.status === "completed" || view.status === "failed";
      if (!finished || previous?.status === view.status || view.kind === "download") continue;
      added.push({ profileId: view.profileId, bucket: view.bucket, at: now });
      if (view.kind === "copy" || view.kind === "move") {
        const dest = (view.destination ?? "").split("/")[0];
        if (dest && dest !== view.bucket) added.push({ profileId: view.profileId, bucket: dest, at: now });
      }
    }
    for (const id of event.removed ?? []) {
      const previous = jobs.get(id);
      if (!previous) continue;
      place(jobs, o, id, previous, undefined, moved);
      touched = true;
    }
    const summary = event.summary && !sameRecord(event.summary, state.summary) ? event.summary : state.summary;
    if (!touched && summary === state.summary && !added.length) return;
    set({
      version: touched ? state.version + 1 : state.version,
      tabVersions: nextVersions(state.tabVersions, moved),
      summary,
      completions: added.length ? [...state.completions, ...added].slice(-MAX_COMPLETIONS) : state.completions,
    });
  };
  const pace = drawingPace(applyNow, merged);
  return {
    jobs: new Map(),
    version: 0,
    tabVersions: { active: 0, completed: 0, failed: 0 },
    summary: emptySummary,
    completions: [],
    pace,
    apply(incoming, applied) {
      const state = get();
      pace.offer(incoming, !progressOnly(incoming, state.jobs, state.summary), applied);
    },
    prime(views) {
      const state = get();
      const { jobs } = state;
      const o = ordersOf(jobs);
      const moved = new Set<StoreTab>();
      let touched = false;
      for (const v of views) {
        if (jobs.has(v.id)) continue;
        place(jobs, o, v.id, undefined, v, moved);
        touched = true;
      }
      if (touched) set({ version: state.version + 1, tabVersions: nextVersions(state.tabVersions, moved) });
    },
  };
});
