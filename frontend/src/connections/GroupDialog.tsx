import { useEffect, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { api } from "../lib/api";
import { useProfiles } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import type { DialogType } from "../state/ui";
import { Input } from "../components/ui/form";
import { FormDialog } from "../components/FormDialog";
import { useBusy, useClose } from "../components/useDialogWork";
import { Field } from "../components/FormDialog";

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
  const close = useClose(request);
  const [busy, run] = useBusy();

  const submit = () =>
    run(async () => {
      await api.saveGroup({ id: group?.id ?? null, name, collapsed: group?.collapsed ?? false });
      await qc.invalidateQueries({ queryKey: queryKeys.profiles() });
      close();
    }, "Could not save the group");

  return (
    <FormDialog
      request={request}
      title={group ? "Rename group" : "New group"}
      submitLabel={group ? "Save" : "Create"}
      busy={busy}
      disabled={name.trim() === ""}
      onSubmit={submit}
    >
      <Field label="Name">
        {(id) => <Input id={id} autoFocus placeholder="Work" value={name} onChange={(e) => setName(e.target.value)} />}
      </Field>
    </FormDialog>
  );
}
