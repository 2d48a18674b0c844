import { useQueryClient, type Query } from "@tanstack/react-query";
import { useCallback, useSyncExternalStore } from "react";

const UNREACHED = new Set(["network", "timeout"]);

// The connections whose latest listing (of buckets or of a folder) failed because their server
// could not be reached or did not answer in time; a later answer of either clears it.
export function unreachedProfiles(queries: readonly Query[]): Set<string> {
  const latest = new Map<string, { at: number; unreached: boolean }>();
  for (const q of queries) {
    const [kind, profileId] = q.queryKey as readonly unknown[];
    if ((kind !== "buckets" && kind !== "objects") || typeof profileId !== "string") continue;
    const { dataUpdatedAt, errorUpdatedAt, error } = q.state;
    const failed = errorUpdatedAt > dataUpdatedAt;
    const at = failed ? errorUpdatedAt : dataUpdatedAt;
    if (!at || (latest.get(profileId)?.at ?? 0) > at) continue;
    latest.set(profileId, { at, unreached: failed && UNREACHED.has((error as { code?: string } | null)?.code ?? "") });
  }
  return new Set([...latest].filter(([, v]) => v.unreached).map(([id]) => id));
}

// The same, followed as the page's queries settle.
export function useUnreachedProfiles(): Set<string> {
  const cache = useQueryClient().getQueryCache();
  const subscribe = useCallback((changed: () => void) => cache.subscribe(changed), [cache]);
  // A text of the sorted ids, so that an unchanged set is the same snapshot.
  const ids = useSyncExternalStore(subscribe, () => [...unreachedProfiles(cache.getAll())].sort().join("\n"));
  return new Set(ids ? ids.split("\n") : []);
}
