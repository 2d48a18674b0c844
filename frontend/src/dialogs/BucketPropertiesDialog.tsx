import { useQueryClient } from "@tanstack/react-query";
import { LoaderCircle, Trash2 } from "lucide-react";
import { api } from "../lib/api";
import { toAppError } from "../lib/bridge";
import { formatWhen } from "../lib/format";
import { toastError, toastSuccess } from "../lib/toast";
import type { BucketProbe, MultipartUploadEntry } from "../lib/types";
import { Button } from "../components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../components/ui/dialog";
import { WithTooltip } from "../components/ui/tooltip";
import { bucketProbeText } from "../lib/bucketProbe";
import { useBucketInfo, useMultipartUploads } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import type { DialogType } from "../state/ui";
import { useClose, useLocation } from "../components/useDialogWork";

function ProbeRow({ label, probe }: { label: string; probe: BucketProbe }) {
  const { text, tone } = bucketProbeText(probe);
  return (
    <>
      <dt className="text-muted-foreground">{label}</dt>
      <dd className={tone === "muted" ? "text-muted-foreground" : tone === "error" ? "text-destructive" : undefined}>{text}</dd>
    </>
  );
}

const Spinner = () => <LoaderCircle className="size-4 animate-spin" aria-label="Loading" />;

export function BucketPropertiesDialog({ request, bucket }: { request: DialogType; bucket: string }) {
  const { profileId } = useLocation();
  const close = useClose(request);
  const qc = useQueryClient();
  const pid = profileId ?? "none";
  const info = useBucketInfo(profileId, bucket);
  const uploads = useMultipartUploads(profileId, bucket);
  const abort = async (u: MultipartUploadEntry) => {
    try {
      await api.abortMultipartUpload(pid, bucket, u.key, u.uploadId);
      toastSuccess("Incomplete upload removed");
      void qc.invalidateQueries({ queryKey: queryKeys.multipart(pid, bucket) });
    } catch (e) {
      toastError(e, "Could not abort the upload");
    }
  };
  return (
    <Dialog open onOpenChange={(open) => !open && close()}>
      <DialogContent className="sm:max-w-xl">
        <DialogHeader>
          <DialogTitle>{bucket}</DialogTitle>
          <DialogDescription>Bucket properties visible to this connection.</DialogDescription>
        </DialogHeader>
        {info.isLoading ? (
          <Spinner />
        ) : info.error ? (
          <p className="text-[13px] text-destructive">{toAppError(info.error).message}</p>
        ) : info.data ? (
          <dl className="grid grid-cols-[max-content_1fr] gap-x-4 gap-y-1 text-[13px]">
            <dt className="text-muted-foreground">Region</dt>
            <dd>{info.data.region}</dd>
            <ProbeRow label="Versioning" probe={info.data.versioning} />
            <ProbeRow label="Default encryption" probe={info.data.encryption} />
            <ProbeRow label="Object Lock" probe={info.data.objectLock} />
          </dl>
        ) : null}
        <section className="grid gap-2" aria-labelledby="multipart-heading">
          <h3 id="multipart-heading" className="text-[13px] font-semibold">
            Incomplete multipart uploads
          </h3>
          <p className="text-[12px] text-muted-foreground">Parts of interrupted uploads are stored (and billed) until aborted or cleaned up by a lifecycle rule.</p>
          {uploads.isLoading ? (
            <Spinner />
          ) : uploads.error ? (
            <p className="text-[13px] text-muted-foreground">{toAppError(uploads.error).message}</p>
          ) : !uploads.data?.length ? (
            <p className="text-[13px]">None.</p>
          ) : (
            <ul className="grid max-h-56 gap-0.5 overflow-y-auto rounded-md border p-1 text-[13px]">
              {uploads.data.map((u) => (
                <li key={u.uploadId} className="flex items-center gap-2 px-1.5 py-0.5">
                  <WithTooltip label={u.key}>
                    <span className="min-w-0 flex-1 truncate font-mono text-[12px]">{u.key}</span>
                  </WithTooltip>
                  <span className="shrink-0 text-muted-foreground">{formatWhen(u.initiated)}</span>
                  <Button variant="ghost" size="icon-xs" aria-label={`Abort upload of ${u.key}`} onClick={() => abort(u)}>
                    <Trash2 />
                  </Button>
                </li>
              ))}
            </ul>
          )}
        </section>
      </DialogContent>
    </Dialog>
  );
}
