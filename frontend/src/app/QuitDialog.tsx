import { useState } from "react";
import { LoaderCircle } from "lucide-react";
import { api } from "../lib/api";
import { toastError } from "../lib/toast";
import { useUiStore, type DialogType } from "../state/ui";
import { Button } from "../components/ui/button";
import {
  AlertDialog,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../components/ui/dialog";
import { destructiveSolid } from "../components/FormDialog";

export function quitDescription(active: number): string {
  const one = active === 1;
  return `${active} transfer${one ? " is" : "s are"} still in progress. Quitting cancels ${one ? "it" : "them"}; partial downloads are removed and incomplete multipart uploads are aborted. Transfers don't resume after restarting.`;
}

export function QuitDialog({ active, request }: { active: number; request: DialogType }) {
  const [busy, setBusy] = useState(false);
  const closeDialog = useUiStore((s) => s.closeDialog);
  const setDialogBusy = useUiStore((s) => s.setDialogBusy);
  const close = () => {
    if (!busy) closeDialog(request);
  };
  const quit = async () => {
    setBusy(true);
    setDialogBusy(true);
    try {
      await api.requestQuit(true);
    } catch (e) {
      setBusy(false);
      setDialogBusy(false);
      toastError(e);
    }
  };
  return (
    <AlertDialog open onOpenChange={(open) => !open && close()}>
      <AlertDialogContent onEscapeKeyDown={(e) => busy && e.preventDefault()}>
        <AlertDialogHeader>
          <AlertDialogTitle>Quit while transfers are running?</AlertDialogTitle>
          <AlertDialogDescription>{quitDescription(active)}</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <Button variant="outline" disabled={busy} onClick={close} autoFocus>
            Keep transferring
          </Button>
          <Button
            className={destructiveSolid}
            disabled={busy}
            onClick={quit}
          >
            {busy && <LoaderCircle className="animate-spin" aria-hidden />}
            Cancel transfers and quit
          </Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
