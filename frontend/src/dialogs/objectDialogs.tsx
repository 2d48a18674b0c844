import { useRef, useState, type FocusEvent } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { api } from "../lib/api";
import { baseName, isFolderKey, showInvisible } from "../lib/format";
import { validateObjectName } from "../lib/validate";
import { Input } from "../components/ui/form";
import { queryKeys } from "../state/queryKeys";
import { useUiStore, type DialogType } from "../state/ui";
import { useBrowserActions } from "../browser/useBrowserActions";
import { Field, FormDialog } from "../components/FormDialog";
import { useBusy, useClose, useLocation } from "../components/useDialogWork";

type Req<T extends DialogType["type"]> = Extract<DialogType, { type: T }>;

export function NewFolderDialog({ request }: { request: DialogType }) {
  const { profileId, bucket, prefix } = useLocation();
  const qc = useQueryClient();
  const close = useClose(request);
  const [name, setName] = useState("New folder");
  const [busy, run] = useBusy();
  const error = validateObjectName(name);
  const submit = () =>
    run(async () => {
      if (!profileId || !bucket) return;
      await api.createFolder(profileId, bucket, prefix, name.trim());
      await qc.invalidateQueries({ queryKey: queryKeys.objects(profileId, bucket, prefix) });
      close();
    }, "Could not create the folder");
  return (
    <FormDialog
      request={request}
      title="New folder"
      description={`Creates an empty folder marker in ${bucket ?? ""}/${prefix}.`}
      submitLabel="Create"
      onSubmit={submit}
      busy={busy}
      disabled={!!error}
    >
      <Field id="new-folder-name" label="Name" message={name !== "" ? error : undefined} error>
        <Input
          id="new-folder-name"
          autoFocus
          value={name}
          aria-invalid={!!error && name !== ""}
          onFocus={(e) => e.currentTarget.select()}
          onChange={(e) => setName(e.target.value)}
        />
      </Field>
    </FormDialog>
  );
}

// The part of a file name before its extension; a leading dot (".env") is no extension.
export function stemLength(name: string, folder: boolean): number {
  const dot = name.lastIndexOf(".");
  return !folder && dot > 0 ? dot : name.length;
}

export function RenameDialog({ request, keyName, size }: { request: DialogType; keyName: string; size: number }) {
  const { profileId, bucket } = useLocation();
  const close = useClose(request);
  const folder = isFolderKey(keyName);
  const initial = baseName(keyName);
  const [name, setName] = useState(initial);
  const [busy, run] = useBusy();
  const error = validateObjectName(name);
  const selectStem = (e: FocusEvent<HTMLInputElement>) => e.currentTarget.setSelectionRange(0, stemLength(e.currentTarget.value, folder));
  // Focused when the dialog takes the focus, not by autoFocus: opened from a context menu, the
  // field's autofocus is taken back by the menu still open, and the dialog then focuses the field
  // itself with its whole text selected.
  const field = useRef<HTMLInputElement>(null);
  const focusField = (e: Event) => {
    e.preventDefault();
    field.current?.focus();
  };
  const submit = () =>
    run(async () => {
      if (!profileId || !bucket || name === initial) return close();
      await api.enqueueRename(profileId, bucket, keyName, size, name.trim());
      useUiStore.getState().toggleTransferPanel(true);
      close();
    }, "Could not rename");
  return (
    <FormDialog
      request={request}
      title={folder ? "Rename folder" : "Rename file"}
      description={
        folder
          ? "S3 has no real folders. Renaming copies every object under this prefix to the new name, verifies each copy, then deletes the original."
          : "S3 renames by copying the object to the new key, verifying it, then deleting the original."
      }
      submitLabel="Rename"
      onOpenAutoFocus={focusField}
      onSubmit={submit}
      busy={busy}
      disabled={!!error}
    >
      <Field id="rename-name" label="New name" message={error} error>
        <Input id="rename-name" ref={field} value={name} aria-invalid={!!error} onFocus={selectStem} onChange={(e) => setName(e.target.value)} />
      </Field>
    </FormDialog>
  );
}

export function UploadConfirmDialog({ request, paths, bucket, prefix }: Omit<Req<"upload-confirm">, "type"> & { request: DialogType }) {
  const close = useClose(request);
  const actions = useBrowserActions();
  const names = paths.map((p) => p.split(/[/\\]/).pop() ?? p);
  const submit = () => {
    close();
    void actions.uploadPaths(paths, bucket, prefix);
  };
  return (
    <FormDialog
      request={request}
      title={names.length === 1 ? `Upload \u201c${showInvisible(names[0])}\u201d?` : `Upload ${names.length} items?`}
      description={`Destination: ${bucket}/${prefix}`}
      submitLabel="Upload"
      onSubmit={submit}
    >
      <ul aria-label="Files to upload" className="max-h-48 overflow-y-auto rounded-md border px-3 py-2 text-[13px]">
        {names.slice(0, 50).map((n, i) => (
          <li key={i} className="truncate">
            {n}
          </li>
        ))}
        {names.length > 50 && <li className="text-muted-foreground">and {names.length - 50} more</li>}
      </ul>
    </FormDialog>
  );
}
