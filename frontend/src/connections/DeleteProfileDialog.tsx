import { useQueryClient } from "@tanstack/react-query";
import { LoaderCircle } from "lucide-react";
import { api } from "../lib/api";
import { toastError, toastSuccess } from "../lib/toast";
import { useNavigationStore } from "../state/navigation";
import { useProfiles } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import type { DialogType } from "../state/ui";
import { Button } from "../components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../components/ui/dialog";
import { useDialogRequest } from "./dialogState";

export function DeleteProfileDialog({ profileId, request }: { profileId: string; request: DialogType }) {
  const qc = useQueryClient();
  const { data } = useProfiles();
  const profile = data?.profiles.find((p) => p.id === profileId);
  const { busy, setBusy, close, dismiss, guard } = useDialogRequest(request);
  if (!profile) return null;

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      await api.deleteProfile(profile.id);
      useNavigationStore.getState().forgetProfile(profile.id);
      await qc.invalidateQueries({ queryKey: queryKeys.profiles() });
      void qc.invalidateQueries({ queryKey: queryKeys.locations() });
      toastSuccess(`Deleted “${profile.name}”`);
      setBusy(false);
      close();
    } catch (err) {
      setBusy(false);
      toastError(err, "Could not delete the connection");
    }
  };

  return (
    <Dialog open onOpenChange={(open) => !open && dismiss()}>
      <DialogContent closeDisabled={busy} onEscapeKeyDown={guard} onInteractOutside={guard}>
        <form onSubmit={submit} className="grid gap-4">
          <DialogHeader>
            <DialogTitle>Delete “{profile.name}”?</DialogTitle>
            <DialogDescription>
              {profile.credentialHint
                ? "The connection and its access keys (stored in your system credential store) will be removed. Nothing in the bucket is affected."
                : "The connection will be removed. Nothing in the bucket, and none of your AWS CLI files, are affected."}
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button type="button" variant="outline" disabled={busy} onClick={dismiss}>
              Cancel
            </Button>
            <Button type="submit" className="bg-destructive text-white hover:bg-destructive/90" disabled={busy} autoFocus>
              {busy && <LoaderCircle className="animate-spin" aria-hidden />}
              Delete
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
