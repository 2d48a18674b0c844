import { useEffect, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { LoaderCircle } from "lucide-react";
import { api } from "../lib/api";
import { toastError } from "../lib/toast";
import { useProfiles } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import type { DialogType } from "../state/ui";
import { Button } from "../components/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "../components/ui/dialog";
import { Input } from "../components/ui/form";
import { useDialogRequest } from "./dialogState";
import { Field } from "./fields";

export function GroupDialog({ groupId, request }: { groupId?: string; request: DialogType }) {
  const qc = useQueryClient();
  const { data } = useProfiles();
  const group = (groupId && data?.groups.find((g) => g.id === groupId)) || null;
  const [name, setName] = useState(group?.name ?? "");
  // The list may arrive after the dialog opened: the group's name fills the field once found.
  const foundId = group ? group.id : null;
  useEffect(() => {
    if (group) setName(group.name);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [foundId]);
  const { busy, setBusy, close, dismiss, guard } = useDialogRequest(request);
  const disabled = busy || name.trim() === "";

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (disabled) return;
    setBusy(true);
    try {
      await api.saveGroup({ id: group?.id ?? null, name, collapsed: group?.collapsed ?? false });
      await qc.invalidateQueries({ queryKey: queryKeys.profiles() });
      setBusy(false);
      close();
    } catch (err) {
      setBusy(false);
      toastError(err, "Could not save the group");
    }
  };

  return (
    <Dialog open onOpenChange={(open) => !open && dismiss()}>
      <DialogContent closeDisabled={busy} onEscapeKeyDown={guard} onInteractOutside={guard}>
        <form onSubmit={submit} className="grid gap-4">
          <DialogHeader>
            <DialogTitle>{group ? "Rename group" : "New group"}</DialogTitle>
          </DialogHeader>
          <Field label="Name">
            {(id) => <Input id={id} autoFocus placeholder="Work" value={name} onChange={(e) => setName(e.target.value)} />}
          </Field>
          <DialogFooter>
            <Button type="button" variant="outline" disabled={busy} onClick={dismiss}>
              Cancel
            </Button>
            <Button type="submit" disabled={disabled}>
              {busy && <LoaderCircle className="animate-spin" aria-hidden />}
              {group ? "Save" : "Create"}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
