import { useState } from "react";
import { ArrowUp, Folder, LoaderCircle, TriangleAlert } from "lucide-react";
import { api } from "../lib/api";
import { countLabel, isFolderKey, shownName, parentPrefix, withTrailingSlash } from "../lib/format";
import type { RemoteConflictAction, RemoteItem } from "../lib/types";
import { cn } from "../lib/utils";
import { Button } from "../components/ui/button";
import { Checkbox, Input, RadioGroup, RadioGroupItem } from "../components/ui/form";
import { Label } from "../components/ui/label";
import { useBuckets, useFolderPicker } from "../state/queries";
import { useUiStore, type DialogType } from "../state/ui";
import { FormDialog } from "../components/FormDialog";
import { useBusy, useClose, useLocation } from "../components/useDialogWork";

// Why a destination in the source bucket cannot take the items, or undefined when it can.
export function destinationProblem(items: RemoteItem[], srcBucket: string, dstBucket: string, dstPrefix: string) {
  if (dstBucket !== srcBucket) return {};
  const dest = withTrailingSlash(dstPrefix);
  return {
    alreadyThere: items.some((i) => parentPrefix(i.key) === dest),
    insideItself: items.some((i) => isFolderKey(i.key) && dest.startsWith(i.key)),
  };
}

export function CopyMoveDialog({
  request,
  mode,
  items,
  srcBucket,
}: {
  request: DialogType;
  mode: "copy" | "move";
  items: RemoteItem[];
  srcBucket: string;
}) {
  const { profileId, prefix: currentPrefix } = useLocation();
  const close = useClose(request);
  const [dstBucket, setDstBucket] = useState(srcBucket);
  const [prefix, setPrefix] = useState(currentPrefix);
  const [conflict, setConflict] = useState<RemoteConflictAction>("skip");
  const [consent, setConsent] = useState(false);
  const [busy, run] = useBusy();
  const buckets = useBuckets(profileId);
  const folders = useFolderPicker(profileId, dstBucket, prefix);

  const verb = mode === "copy" ? "Copy" : "Move";
  const cross = mode === "move" && dstBucket !== srcBucket;
  const { alreadyThere, insideItself } = destinationProblem(items, srcBucket, dstBucket, prefix);
  const chooseBucket = (b: string) => {
    if (b !== dstBucket) setConsent(false);
    setDstBucket(b);
  };
  const submit = () =>
    run(async () => {
      if (!profileId) return;
      await api.enqueueCopy({
        profileId,
        srcBucket,
        items,
        dstBucket,
        dstPrefix: withTrailingSlash(prefix),
        mode,
        conflict,
        confirmCrossBucket: cross && consent,
      });
      useUiStore.getState().toggleTransferPanel(true);
      close();
    }, mode === "copy" ? "Could not copy" : "Could not move");

  const names = buckets.data && !buckets.data.listDenied ? buckets.data.buckets.map((b) => b.name) : [srcBucket];
  const title = `${verb} ${items.length === 1 ? `\u201c${shownName(items[0].key)}\u201d` : countLabel(items.length, "item")}`;
  return (
    <FormDialog
      request={request}
      title={title}
      description={
        mode === "move"
          ? "Each object is copied server-side, verified at the destination, and only then deleted from its original location."
          : "Objects are copied server-side; nothing is downloaded to this computer."
      }
      submitLabel={verb}
      destructive={cross}
      wide
      onSubmit={submit}
      busy={busy}
      disabled={dstBucket === "" || !!alreadyThere || !!insideItself || (cross && !consent)}
    >
      <div className="grid grid-cols-[minmax(0,2fr)_minmax(0,3fr)] gap-3">
        <div className="grid content-start gap-1.5">
          <span className="text-[13px] font-medium">Bucket</span>
          {buckets.data?.listDenied ? (
            <>
              <p className="text-[12px] text-muted-foreground">Bucket listing isn't permitted. Enter a name:</p>
              <Input aria-label="Destination bucket" value={dstBucket} onChange={(e) => chooseBucket(e.target.value.trim())} />
            </>
          ) : (
            <div role="listbox" aria-label="Destination bucket" className="grid max-h-56 content-start gap-0.5 overflow-y-auto rounded-md border p-1">
              {names.map((b) => (
                <button
                  type="button"
                  key={b}
                  role="option"
                  aria-selected={b === dstBucket}
                  className={cn("truncate rounded-sm px-2 py-1 text-left text-[13px] hover:bg-accent", b === dstBucket && "bg-accent font-medium")}
                  onClick={() => {
                    chooseBucket(b);
                    setPrefix("");
                  }}
                >
                  {b}
                </button>
              ))}
            </div>
          )}
        </div>
        <div className="grid content-start gap-1.5">
          <span className="text-[13px] font-medium">Folder</span>
          <div className="flex gap-1.5">
            <Button type="button" variant="outline" size="icon" aria-label="Up one level" disabled={prefix === ""} onClick={() => setPrefix(parentPrefix(prefix))}>
              <ArrowUp />
            </Button>
            <Input aria-label="Destination prefix" placeholder="(bucket root)" value={prefix} onChange={(e) => setPrefix(e.target.value)} />
          </div>
          <div className="grid max-h-48 content-start gap-0.5 overflow-y-auto rounded-md border p-1 text-[13px]" aria-label="Subfolders" role="group">
            {folders.isLoading ? (
              <LoaderCircle className="m-2 size-4 animate-spin" aria-label="Loading" />
            ) : folders.error ? (
              <p className="p-2 text-destructive">{(folders.error as { message?: string }).message ?? String(folders.error)}</p>
            ) : !folders.data?.folders.length ? (
              <p className="p-2 text-muted-foreground">No subfolders.</p>
            ) : (
              folders.data.folders.map((f) => (
                <button
                  type="button"
                  key={f}
                  className="flex items-center gap-1.5 truncate rounded-sm px-2 py-1 text-left hover:bg-accent"
                  onClick={() => setPrefix(f)}
                  onDoubleClick={() => setPrefix(f)}
                >
                  <Folder className="size-4 shrink-0 text-muted-foreground" aria-hidden />
                  {shownName(f)}
                </button>
              ))
            )}
          </div>
        </div>
      </div>
      <p className="text-[13px]">
        Destination: {dstBucket}/{withTrailingSlash(prefix)}
      </p>
      {alreadyThere && <p className="text-[13px] text-destructive">Choose a different folder: items are already there.</p>}
      {insideItself && <p className="text-[13px] text-destructive">A folder cannot be placed inside itself.</p>}
      <div className="grid gap-2">
        <span className="text-[13px] font-medium" id="copy-conflict-label">
          If an object already exists at the destination
        </span>
        <RadioGroup aria-labelledby="copy-conflict-label" value={conflict} onValueChange={(v) => setConflict(v as RemoteConflictAction)} className="flex gap-4">
          <Label>
            <RadioGroupItem value="skip" /> Skip it
          </Label>
          <Label>
            <RadioGroupItem value="overwrite" /> Replace it
          </Label>
        </RadioGroup>
      </div>
      {cross && (
        <div className="flex gap-2 rounded-md border border-amber-500/40 bg-amber-500/10 p-2.5 text-[13px]">
          <TriangleAlert className="mt-0.5 size-4 shrink-0 text-amber-600" aria-hidden />
          <Label className="items-start font-normal leading-snug">
            <Checkbox checked={consent} onCheckedChange={(v) => setConsent(v === true)} className="mt-0.5" />
            I understand these objects will be moved from {srcBucket} to {dstBucket} and deleted from {srcBucket} after each copy is verified.
          </Label>
        </div>
      )}
    </FormDialog>
  );
}
