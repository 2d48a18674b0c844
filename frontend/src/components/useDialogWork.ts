import { useCallback, useRef, useState } from "react";
import { useNavigationStore } from "../state/navigation";
import { useUiStore, type DialogType } from "../state/ui";
import { toastError } from "../lib/toast";

// Busy while one command runs: set before the call, cleared when it has ended whatever the outcome.
// A second submit while busy is ignored. With a failure title, a failed command is shown as an
// error toast under that title.
export function useBusy() {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = useCallback(async (work: () => Promise<void>, failure?: string) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await work();
    } catch (e) {
      if (failure === undefined) throw e;
      toastError(e, failure);
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return [busy, run] as const;
}

export const useLocation = () => useNavigationStore((s) => s.location);

export function useClose(request: DialogType) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  return useCallback(() => closeDialog(request), [closeDialog, request]);
}
