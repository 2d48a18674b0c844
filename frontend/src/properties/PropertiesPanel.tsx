import { LoaderCircle, X } from "lucide-react";
import { useState } from "react";
import { FileIcon } from "../components/FileIcon";
import { Button } from "../components/ui/button";
import { formatBytes, formatCount, formatDateTime, showInvisible, shownName } from "../lib/format";
import { kindLabel, previewKind } from "../lib/fileKinds";
import type { ObjectDetails } from "../lib/types";
import { useNavigationStore } from "../state/navigation";
import { useObjectDetails } from "../state/queries";
import { useUiStore } from "../state/ui";
import { selectedEntries, useSelectionStore, useVisibleEntriesStore, type BrowserEntry } from "../state/selection";
import { ObjectPreview } from "../preview/ObjectPreview";
import { previewPlan } from "../preview/previewModel";
import { FolderSize } from "./FolderSize";
import { MetadataEditor } from "./MetadataEditor";
import { PropertyRow } from "./PropertyRow";

const MULTIPART_ETAG = "This is a multipart ETag; it is not an MD5 of the content and cannot be used as a checksum.";
const PLAIN_ETAG =
  "An ETag identifies a version of the object. It equals the content MD5 only for single-part uploads without KMS encryption, so don't rely on it as a checksum.";

export function encryptionText(d: ObjectDetails): string | null {
  if (d.serverSideEncryption) return d.sseKmsKeyId ? `${d.serverSideEncryption} (${d.sseKmsKeyId})` : d.serverSideEncryption;
  if (d.sseCustomerAlgorithm) return `SSE-C (${d.sseCustomerAlgorithm})`;
  return null;
}

export function DetailRows({ d }: { d: ObjectDetails }) {
  const c = d.checksums ?? {};
  return (
    <>
      <PropertyRow label="Key" value={showInvisible(d.key)} mono />
      <PropertyRow label="Bucket" value={d.bucket} />
      <PropertyRow label="Region" value={d.region} />
      <PropertyRow label="Size" value={`${formatBytes(d.size)} (${formatCount(d.size)} bytes)`} />
      <PropertyRow label="Modified" value={d.lastModified ? formatDateTime(d.lastModified) : null} />
      <PropertyRow label="Storage class" value={d.storageClass} />
      <PropertyRow label="ETag" value={d.etag} mono hint={d.etagIsMultipart ? MULTIPART_ETAG : PLAIN_ETAG} />
      <PropertyRow label="SHA-256" value={c.sha256} mono hint="Checksum stored by S3 (base64)." />
      <PropertyRow label="SHA-1" value={c.sha1} mono />
      <PropertyRow label="CRC32" value={c.crc32} mono />
      <PropertyRow label="CRC32C" value={c.crc32c} mono />
      <PropertyRow label="CRC64NVME" value={c.crc64nvme} mono />
      <PropertyRow label="Checksum type" value={c.checksumType} />
      <PropertyRow label="Version ID" value={d.versionId} mono />
      <PropertyRow label="Content-Type" value={d.contentType} />
      <PropertyRow label="Cache-Control" value={d.cacheControl} />
      <PropertyRow label="Disposition" value={d.contentDisposition} />
      <PropertyRow label="Encoding" value={d.contentEncoding} />
      <PropertyRow label="Language" value={d.contentLanguage} />
      <PropertyRow label="Encryption" value={encryptionText(d)} />
      <PropertyRow label="Object Lock" value={d.objectLockMode ? `${d.objectLockMode} until ${formatDateTime(d.objectLockRetainUntil)}` : null} />
      <PropertyRow label="Legal hold" value={d.objectLockLegalHold} />
      <PropertyRow label="Restore" value={d.restore} />
      {Object.entries(d.metadata ?? {}).map(([k, v]) => (
        <PropertyRow key={k} label={`meta: ${k}`} value={v} />
      ))}
    </>
  );
}

function Heading({ entry, line }: { entry: BrowserEntry; line: string }) {
  return (
    <div className="mb-3 flex items-center gap-2">
      <FileIcon name={entry.key} className="size-8" />
      <div className="min-w-0">
        <div className="truncate text-[13px] font-semibold" title={showInvisible(entry.key)}>
          {shownName(entry.key)}
        </div>
        <div className="text-[11px] text-muted-foreground">{line}</div>
      </div>
    </div>
  );
}

// An image as its listing shows it (name, size, ETag, storage class), when that is enough to ask
// for its picture: the details' answer names the same picture, so it is not asked for twice.
function listedImage(entry: BrowserEntry, bucket: string | null | undefined): ObjectDetails | null {
  if (!bucket || !entry.etag || previewKind(entry.key) !== "image") return null;
  const d: ObjectDetails = { key: entry.key, bucket, size: entry.size, lastModified: entry.lastModified, storageClass: entry.storageClass ?? "STANDARD", etag: entry.etag };
  return previewPlan(d).fetch ? d : null;
}

function FileProperties({ entry }: { entry: BrowserEntry }) {
  const { profileId, bucket } = useNavigationStore((s) => s.location);
  const q = useObjectDetails(profileId, bucket, entry.key);
  const [editing, setEditing] = useState(false);
  const d = q.data;
  // The picture is asked for while the details load; it stays in its place when they arrive.
  const previewed = d ?? (q.isPending ? listedImage(entry, bucket) : null);
  return (
    <>
      <Heading entry={entry} line={`${kindLabel(entry.key)} · ${formatBytes(entry.size)}`} />
      {profileId && previewed && !q.isError && <ObjectPreview profileId={profileId} details={previewed} />}
      {q.isPending ? (
        <LoaderCircle aria-label="Loading details" className="size-4 animate-spin" />
      ) : q.isError ? (
        <p role="alert" className="text-[12px] text-destructive">
          {(q.error as { message?: string }).message}
        </p>
      ) : d ? (
        <>
          <DetailRows d={d} />
          {editing ? (
            <MetadataEditor details={d} onClose={() => setEditing(false)} />
          ) : (
            <Button variant="outline" size="xs" className="mt-3" disabled={!!d.sseCustomerAlgorithm} onClick={() => setEditing(true)}>
              Edit metadata
            </Button>
          )}
        </>
      ) : null}
    </>
  );
}

function Body() {
  const { bucket, prefix } = useNavigationStore((s) => s.location);
  const selected = useSelectionStore((s) => s.selected);
  const visible = useVisibleEntriesStore((s) => s.visible);
  const entries = selectedEntries(selected, visible);
  if (entries.length === 0)
    return (
      <>
        <PropertyRow label="Bucket" value={bucket} />
        <PropertyRow label="Folder" value={prefix || "/"} mono />
        {prefix && <FolderSize prefix={prefix} />}
      </>
    );
  if (entries.length > 1) {
    const folders = entries.filter((e) => e.isFolder).length;
    const bytes = entries.reduce((n, e) => (e.isFolder ? n : n + e.size), 0);
    return (
      <>
        <PropertyRow label="Selected" value={`${entries.length} items`} />
        <PropertyRow label="Folders" value={String(folders)} />
        <PropertyRow label="Files size" value={formatBytes(bytes)} />
      </>
    );
  }
  const [entry] = entries;
  if (entry.isFolder)
    return (
      <>
        <Heading entry={entry} line="Folder (key prefix)" />
        <PropertyRow label="Bucket" value={bucket} />
        <PropertyRow label="Prefix" value={showInvisible(entry.key)} mono />
        <FolderSize prefix={entry.key} />
      </>
    );
  // Keyed by the file: another file starts closed, so the metadata editor closes with its file.
  return <FileProperties key={entry.key} entry={entry} />;
}

// The right-hand panel: what is selected, with details, preview and metadata editing.
export function PropertiesPanel() {
  return (
    <aside aria-label="Properties" className="flex w-[320px] shrink-0 flex-col border-l bg-background">
      <div className="flex h-9 shrink-0 items-center justify-between border-b px-3">
        <h2 className="text-[13px] font-semibold">Properties</h2>
        <Button variant="ghost" size="icon-xs" aria-label="Close properties" onClick={() => useUiStore.getState().toggleProperties(false)}>
          <X />
        </Button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-3">
        <Body />
      </div>
    </aside>
  );
}
