import { useQueryClient } from "@tanstack/react-query";
import { api } from "../lib/api";
import { toastSuccess } from "../lib/toast";
import { useNavigationStore } from "../state/navigation";
import { useProfiles } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import type { DialogType } from "../state/ui";
import { FormDialog } from "../components/FormDialog";
import { useBusy, useClose } from "../components/useDialogWork";

export function DeleteProfileDialog({ profileId, request }: { profileId: string; request: DialogType }) {
  const qc = useQueryClient();
  const { data } = useProfiles();
  const profile = data?.profiles.find((p) => p.id === profileId);
  const close = useClose(request);
  const [busy, run] = useBusy();
  if (!profile) return null;

  const submit = () =>
    run(async () => {
      await api.deleteProfile(profile.id);
      useNavigationStore.getState().forgetProfile(profile.id);
      await qc.invalidateQueries({ queryKey: queryKeys.profiles() });
      void qc.invalidateQueries({ queryKey: queryKeys.locations() });
      toastSuccess(`Deleted “${profile.name}”`);
      close();
    }, "Could not delete the connection");

  return (
    <FormDialog
      request={request}
      title={`Delete “${profile.name}”?`}
      description={
        profile.credentialHint
          ? "The connection and its access keys (stored in your system credential store) will be removed. Nothing in the bucket is affected."
          : "The connection will be removed. Nothing in the bucket, and none of your AWS CLI files, are affected."
      }
      submitLabel="Delete"
      destructive
      focusSubmit
      busy={busy}
      onSubmit={submit}
    />
  );
}
