import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { api } from "../lib/api";
import { toastSuccess } from "../lib/toast";
import { validateBucketName } from "../lib/validate";
import { Input } from "../components/ui/form";
import { useNavigationStore } from "../state/navigation";
import { useProfile } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import type { DialogType } from "../state/ui";
import { Field, FormDialog } from "../components/FormDialog";
import { useBusy, useClose, useLocation } from "../components/useDialogWork";

export function OpenBucketDialog({ request }: { request: DialogType }) {
  const { profileId } = useLocation();
  const close = useClose(request);
  const [bucket, setBucket] = useState("");
  const [prefix, setPrefix] = useState("");
  const submit = () => {
    const p = prefix !== "" && !prefix.endsWith("/") ? `${prefix}/` : prefix;
    useNavigationStore.getState().navigate({ profileId, bucket: bucket.trim(), prefix: p });
    close();
  };
  return (
    <FormDialog
      request={request}
      title="Open bucket"
      description="Open a bucket by name. Useful when your credentials can access a bucket but can't list all buckets."
      submitLabel="Open"
      onSubmit={submit}
      disabled={bucket.trim() === ""}
    >
      <Field id="open-bucket-name" label="Bucket">
        <Input id="open-bucket-name" autoFocus placeholder="my-bucket" value={bucket} onChange={(e) => setBucket(e.target.value)} />
      </Field>
      <Field id="open-bucket-prefix" label="Prefix (optional)">
        <Input id="open-bucket-prefix" placeholder="team/reports/" value={prefix} onChange={(e) => setPrefix(e.target.value)} />
      </Field>
    </FormDialog>
  );
}

export function CreateBucketDialog({ request }: { request: DialogType }) {
  const { profileId } = useLocation();
  const profile = useProfile(profileId);
  const qc = useQueryClient();
  const close = useClose(request);
  const [name, setName] = useState("");
  const [region, setRegion] = useState(profile?.region ?? "");
  const [busy, run] = useBusy();
  const error = name ? validateBucketName(name) : undefined;
  const submit = () =>
    run(async () => {
      if (!profileId) return;
      await api.createBucket(profileId, name, region || null);
      await qc.invalidateQueries({ queryKey: queryKeys.buckets(profileId) });
      toastSuccess(`Created bucket ${name}`);
      close();
    }, "Could not create the bucket");
  return (
    <FormDialog request={request} title="Create bucket" submitLabel="Create" onSubmit={submit} busy={busy} disabled={!name || !!error}>
      <Field id="create-bucket-name" label="Bucket name" message={error ?? "Bucket names are globally unique on AWS."} error={!!error}>
        <Input
          id="create-bucket-name"
          autoFocus
          placeholder="my-new-bucket"
          value={name}
          aria-invalid={!!error}
          onChange={(e) => setName(e.target.value.toLowerCase())}
        />
      </Field>
      {!profile?.endpoint && (
        <Field id="create-bucket-region" label="Region">
          <Input id="create-bucket-region" placeholder="us-east-1" value={region} onChange={(e) => setRegion(e.target.value)} />
        </Field>
      )}
    </FormDialog>
  );
}

export function DeleteBucketDialog({ request, bucket }: { request: DialogType; bucket: string }) {
  const { profileId } = useLocation();
  const qc = useQueryClient();
  const close = useClose(request);
  const [typed, setTyped] = useState("");
  const [busy, run] = useBusy();
  const submit = () =>
    run(async () => {
      if (!profileId) return;
      await api.deleteBucket(profileId, bucket, typed);
      await qc.invalidateQueries({ queryKey: queryKeys.buckets(profileId) });
      const nav = useNavigationStore.getState();
      if (nav.location.profileId === profileId && nav.location.bucket === bucket) nav.navigate({ profileId, bucket: null, prefix: "" });
      toastSuccess(`Deleted bucket ${bucket}`);
      close();
    }, "Could not delete the bucket");
  return (
    <FormDialog
      request={request}
      title={`Delete bucket \u201c${bucket}\u201d?`}
      description="Only empty buckets can be deleted. Ostrel never empties a bucket or disables versioning as part of this. This cannot be undone, and the name may become available to others."
      submitLabel="Delete bucket"
      destructive
      onSubmit={submit}
      busy={busy}
      disabled={typed !== bucket}
    >
      <Field
        id="delete-bucket-confirm"
        label={
          <>
            Type <code className="font-mono">{bucket}</code> to confirm
          </>
        }
      >
        <Input id="delete-bucket-confirm" autoFocus autoComplete="off" spellCheck={false} value={typed} onChange={(e) => setTyped(e.target.value)} />
      </Field>
    </FormDialog>
  );
}
