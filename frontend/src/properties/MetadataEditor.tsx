import { useQueryClient } from "@tanstack/react-query";
import { LoaderCircle, Plus } from "lucide-react";
import { useState } from "react";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/form";
import { Label } from "../components/ui/label";
import { api } from "../lib/api";
import { toastError, toastSuccess } from "../lib/toast";
import type { ObjectDetails } from "../lib/types";
import { useNavigationStore } from "../state/navigation";
import { queryKeys } from "../state/queryKeys";
import { metadataForm, metadataUpdate, type MetadataForm } from "./metadata";

const HEADERS: [keyof Omit<MetadataForm, "pairs">, string, string][] = [
  ["contentType", "Content-Type", "application/octet-stream"],
  ["cacheControl", "Cache-Control", "max-age=3600"],
  ["contentDisposition", "Content-Disposition", 'attachment; filename="file.txt"'],
  ["contentEncoding", "Content-Encoding", "gzip"],
  ["contentLanguage", "Content-Language", "en"],
];

export function MetadataEditor({ details, onClose }: { details: ObjectDetails; onClose: () => void }) {
  const qc = useQueryClient();
  const profileId = useNavigationStore((s) => s.location.profileId);
  const [form, setForm] = useState(() => metadataForm(details));
  const [saving, setSaving] = useState(false);
  const setPair = (i: number, part: "key" | "value", v: string) =>
    setForm((f) => ({ ...f, pairs: f.pairs.map((p, j) => (j === i ? { ...p, [part]: v } : p)) }));

  const save = async () => {
    if (!profileId) return;
    setSaving(true);
    try {
      const saved = await api.updateObjectMetadata(profileId, details.bucket, details.key, metadataUpdate(form));
      qc.setQueryData(queryKeys.details(profileId, details.bucket, details.key), saved);
      void qc.invalidateQueries({ queryKey: queryKeys.bucketObjects(profileId, details.bucket) });
      toastSuccess("Metadata updated");
      onClose();
    } catch (e) {
      toastError(e, "Could not update metadata");
    } finally {
      setSaving(false);
    }
  };

  return (
    <form
      aria-label="Edit metadata"
      className="mt-3 flex flex-col gap-2.5 border-t pt-3"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      {HEADERS.map(([field, label, placeholder]) => (
        <div key={field} className="flex flex-col gap-1">
          <Label htmlFor={`meta-${field}`} className="text-[12px]">
            {label}
          </Label>
          <Input
            id={`meta-${field}`}
            value={form[field]}
            placeholder={placeholder}
            onChange={(e) => setForm((f) => ({ ...f, [field]: e.target.value }))}
          />
        </div>
      ))}
      <div className="flex flex-col gap-1.5">
        <span className="text-[12px] font-medium">User metadata (x-amz-meta-*)</span>
        {form.pairs.map((p, i) => (
          <div key={i} className="flex gap-1.5">
            <Input aria-label={`Metadata key ${i + 1}`} placeholder="key" value={p.key} onChange={(e) => setPair(i, "key", e.target.value)} />
            <Input aria-label={`Metadata value ${i + 1}`} placeholder="value" value={p.value} onChange={(e) => setPair(i, "value", e.target.value)} />
            <Button
              type="button"
              variant="ghost"
              size="sm"
              onClick={() => setForm((f) => ({ ...f, pairs: f.pairs.filter((_, j) => j !== i) }))}
            >
              Remove
            </Button>
          </div>
        ))}
        <Button type="button" variant="outline" size="xs" className="self-start" onClick={() => setForm((f) => ({ ...f, pairs: [...f.pairs, { key: "", value: "" }] }))}>
          <Plus />
          Add field
        </Button>
      </div>
      <p className="text-[11px] leading-relaxed text-muted-foreground">
        S3 can't edit metadata in place: Ostrel copies the object onto itself with the new metadata, keeping its storage class and encryption. Last-modified changes, and versioned buckets keep the previous version.
      </p>
      <div className="flex justify-end gap-2">
        <Button type="button" variant="outline" size="sm" disabled={saving} onClick={onClose}>
          Cancel
        </Button>
        <Button type="submit" size="sm" disabled={saving}>
          {saving && <LoaderCircle className="animate-spin" />}
          Save
        </Button>
      </div>
    </form>
  );
}
