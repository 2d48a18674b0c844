import { useEffect, useState } from "react";
import { useUiStore } from "../state/ui";

// How long the keys typed into the filter pause before a listing is filtered by the text.
export const FILTER_QUIET_MS = 200;

// The filter as the listings apply it: a typed text once the keys pause for FILTER_QUIET_MS, a
// blank one (cleared, a new place) at once. A key typed into the filter redraws no listing.
export function useSettledFilter(): string {
  const [settled, setSettled] = useState(() => useUiStore.getState().filter);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const take = (filter: string) => {
      clearTimeout(timer);
      if (!filter.trim()) setSettled(filter);
      else timer = setTimeout(() => setSettled(useUiStore.getState().filter), FILTER_QUIET_MS);
    };
    // A change between the first render and this subscription.
    if (useUiStore.getState().filter !== settled) take(useUiStore.getState().filter);
    const off = useUiStore.subscribe((s, prev) => {
      if (s.filter !== prev.filter) take(s.filter);
    });
    return () => {
      off();
      clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return settled;
}
