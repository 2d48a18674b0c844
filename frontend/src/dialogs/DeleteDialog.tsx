import { useEffect, useState } from "react";
import { LoaderCircle, TriangleAlert } from "lucide-react";
import { api } from "../lib/api";
import { countLabel, formatBytes, formatCount, isFolderKey, showInvisible, shownName } from "../lib/format";
import { toastError } from "../lib/toast";
import type { PrefixSummary, RemoteItem, VersioningStatus } from "../lib/types";
import { Input } from "../components/ui/form";
import { useSelectionStore } from "../state/selection";
import { useUiStore, type DialogType } from "../state/ui";
import { Field, FormDialog } from "../components/FormDialog";
import { useBusy, useClose, useLocation } from "../components/useDialogWork";

export const VERSIONING_TEXT: Record<VersioningStatus, string> = {
  enabled:
    "Versioning is enabled on this bucket: deleting adds delete markers and keeps previous versions, which can be restored and still incur storage costs.",
  suspended: "Versioning is suspended: existing versions are kept, and objects whose current version is null are permanently removed.",
  disabled: "Versioning is not enabled on this bucket, so deleted objects are permanently removed.",
  unknown:
    "The versioning status couldn't be checked with these credentials. If versioning is off, deleted objects are permanently removed.",
};

export const TYPING_THRESHOLD = 100;

// What the folders hold: still counting (null), counted, or the count failed.
export type FolderCount = PrefixSummary[] | null | "failed";

export function folderTotalText(summaries: PrefixSummary[]): string {
  let objects = 0;
  let bytes = 0;
  let truncated = false;
  for (const s of summaries) {
    objects += s.objects;
    bytes += s.bytes;
    truncated ||= s.truncated;
  }
  const plus = truncated ? "+" : "";
  return `${formatCount(objects)}${plus} ${objects === 1 ? "object" : "objects"} (${formatBytes(bytes)}${plus})`;
}

export const needsTyping = (objects: number, folders: number) => folders > 0 || objects > TYPING_THRESHOLD;
export const confirmed = (typed: string) => typed.trim().toLowerCase() === "delete";

export function DeleteDialog({ request, items }: { request: DialogType; items: RemoteItem[] }) {
  const { profileId, bucket } = useLocation();
  const close = useClose(request);
  const folders = items.filter((i) => isFolderKey(i.key)).map((i) => i.key);
  const objects = items.filter((i) => !isFolderKey(i.key)).map((i) => i.key);
  const [count, setCount] = useState<FolderCount>(folders.length ? null : []);
  const [versioning, setVersioning] = useState<VersioningStatus | null>(null);
  const [typed, setTyped] = useState("");
  const [busy, run] = useBusy();

  useEffect(() => {
    if (!profileId || !bucket) return;
    let live = true;
    api
      .bucketVersioning(profileId, bucket)
      .then((v) => live && setVersioning(typeof v === "string" && v in VERSIONING_TEXT ? v : "unknown"))
      .catch(() => live && setVersioning("unknown"));
    if (!folders.length) return () => void (live = false);
    const scanId = crypto.randomUUID();
    api
      .summarizePrefixes(profileId, bucket, folders, scanId)
      .then((s) => live && setCount(s))
      .catch((e) => {
        if (!live) return;
        toastError(e, "Could not count the folder contents");
        setCount("failed");
      });
    return () => {
      live = false;
      api.cancelScan(scanId).catch(() => {});
    };
    // The request is fixed for the dialog's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const typing = needsTyping(objects.length, folders.length);
  const disabled = count === null || (typing && !confirmed(typed));
  const submit = () =>
    run(async () => {
      if (!profileId || !bucket) return;
      await api.enqueueDelete(profileId, bucket, objects, folders, bucket);
      useSelectionStore.getState().clear();
      useUiStore.getState().toggleTransferPanel(true);
      close();
    }, "Could not start deleting");

  const title = items.length === 1 ? `Delete \u201c${shownName(items[0].key)}\u201d?` : `Delete ${countLabel(items.length, "item")}?`;
  const shown = folders.slice(0, 3);
  return (
    <FormDialog request={request} title={title} submitLabel="Delete" destructive wide onSubmit={submit} busy={busy} disabled={disabled}>
      <dl className="grid grid-cols-[max-content_1fr] gap-x-4 gap-y-1 text-[13px]">
        <dt className="text-muted-foreground">Bucket</dt>
        <dd>{bucket}</dd>
        {objects.length > 0 && (
          <>
            <dt className="text-muted-foreground">Objects</dt>
            <dd>{countLabel(objects.length, "selected object")}</dd>
          </>
        )}
        {folders.length > 0 && (
          <>
            <dt className="text-muted-foreground">Folders</dt>
            <dd data-testid="folder-total">
              {countLabel(folders.length, "folder")}, expanded recursively:{" "}
              {count === null ? (
                <span role="status">
                  <LoaderCircle className="inline size-3.5 animate-spin" aria-hidden /> counting…
                </span>
              ) : count === "failed" ? (
                <span className="text-destructive">the contents could not be counted</span>
              ) : (
                folderTotalText(count)
              )}
            </dd>
          </>
        )}
      </dl>
      {folders.length > 0 && (
        <p className="flex gap-2 rounded-md border border-destructive/30 bg-destructive/5 p-2.5 text-[13px]">
          <TriangleAlert className="mt-0.5 size-4 shrink-0 text-destructive" aria-hidden />
          <span>
            Every object whose key starts with{" "}
            {shown.map((k, i) => (
              <span key={k}>
                {i > 0 && ", "}
                <code className="font-mono break-all">{showInvisible(k)}</code>
              </span>
            ))}
            {folders.length > 3 && ` and ${folders.length - 3} more`} will be deleted, including objects added while the deletion runs.
          </span>
        </p>
      )}
      <p className="text-[12px] text-muted-foreground">
        {versioning ? VERSIONING_TEXT[versioning] : "Checking versioning…"} Object Lock retention, legal holds and lifecycle rules can prevent or
        change deletion; Ostrel never removes these protections.
      </p>
      {typing && (
        <Field
          id="delete-confirm"
          label={
            <>
              Type <code className="font-mono">delete</code> to confirm
            </>
          }
        >
          <Input id="delete-confirm" autoFocus autoComplete="off" spellCheck={false} value={typed} onChange={(e) => setTyped(e.target.value)} />
        </Field>
      )}
    </FormDialog>
  );
}
