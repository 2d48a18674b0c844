// The busy flag and close of a dialog shown for one request: a busy dialog is not dismissed, and
// the view store learns it is busy so no other request replaces it.
import { useCallback, useState } from "react";
import { useUiStore, type DialogType } from "../state/ui";

export function useDialogRequest(request: DialogType) {
  const [busy, setBusyState] = useState(false);
  const closeDialog = useUiStore((s) => s.closeDialog);
  const setDialogBusy = useUiStore((s) => s.setDialogBusy);
  // A late answer after this dialog was replaced (by the quit confirmation) leaves the store alone.
  const setBusy = useCallback(
    (on: boolean) => {
      setBusyState(on);
      if (useUiStore.getState().dialog === request) setDialogBusy(on);
    },
    [setDialogBusy, request],
  );
  const close = useCallback(() => closeDialog(request), [closeDialog, request]);
  // For the frame's onOpenChange and the Cancel button.
  const dismiss = useCallback(() => {
    if (!busy) closeDialog(request);
  }, [busy, closeDialog, request]);
  const guard = useCallback((e: Event) => {
    if (busy) e.preventDefault();
  }, [busy]);
  return { busy, setBusy, close, dismiss, guard };
}
