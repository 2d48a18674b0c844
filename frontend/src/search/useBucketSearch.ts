import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../lib/api";
import { drawnAcks } from "../lib/drawnAcks";
import { toastError } from "../lib/toast";
import type { ObjectEntry, SearchBatch } from "../lib/types";
import type { AppError } from "../lib/bridge";

export const SEARCH_QUIET_MS = 250;

export interface SearchState {
  id: string | null;
  matches: ObjectEntry[];
  scanned: number;
  limitReached: boolean;
  error: AppError | null;
  running: boolean;
}

const idle: SearchState = { id: null, matches: [], scanned: 0, limitReached: false, error: null, running: false };

// One bucket search per set of inputs: it starts after a quiet spell, and a change of inputs (or
// leaving the view) cancels the previous search on the back end, started or not.
export function useBucketSearch(profileId: string | null, bucket: string | null, prefix: string, query: string) {
  const [state, setState] = useState<SearchState>(idle);
  const current = useRef<string | null>(null);
  const pending = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    if (!profileId || !bucket || !query) {
      current.current = null;
      setState(idle);
      return;
    }
    const id = crypto.randomUUID();
    current.current = id;
    setState({ ...idle, id, running: true });
    const acks = drawnAcks((seq) => (seq === undefined ? Promise.resolve() : api.ackSearchBatch(id, seq)));
    const onBatch = (b: SearchBatch) => {
      if (b.searchId !== current.current) return;
      if (!b.done) acks.afterDrawing(b.seq);
      setState((s) => ({
        ...s,
        matches: b.matches?.length ? [...s.matches, ...b.matches] : s.matches,
        scanned: b.scanned,
        limitReached: b.limitReached,
        error: (b.error as AppError | null | undefined) ?? s.error,
        running: b.done ? false : s.running,
      }));
    };
    const timer = (pending.current = setTimeout(() => {
      api.searchObjects(profileId, bucket, prefix, query, id, onBatch).catch((e) => {
        if (current.current !== id) return;
        setState((s) => ({ ...s, running: false }));
        toastError(e, "Search failed");
      });
    }, SEARCH_QUIET_MS));
    return () => {
      acks.stop();
      clearTimeout(timer);
      if (current.current === id) current.current = null;
      void api.cancelSearch(id).catch(() => {});
    };
  }, [profileId, bucket, prefix, query]);

  // Also stops a search that is still waiting for its quiet spell: it never starts. What is shown
  // stays as it is: batches already on their way (and the final one) are no longer taken.
  const stop = useCallback(() => {
    clearTimeout(pending.current);
    const id = current.current;
    current.current = null;
    if (id) void api.cancelSearch(id).catch(() => {});
    setState((s) => ({ ...s, running: false }));
  }, []);

  return { ...state, stop };
}
