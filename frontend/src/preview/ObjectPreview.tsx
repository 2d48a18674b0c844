import { useQuery } from "@tanstack/react-query";
import { CircleAlert, LoaderCircle, SquareArrowOutUpRight } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { Button } from "../components/ui/button";
import { api } from "../lib/api";
import { isShell } from "../lib/bridge";
import { formatBytes } from "../lib/format";
import { imageMimeType, PREVIEW_MAX_BYTES, textPreviewLabel } from "../lib/fileKinds";
import type { ObjectDetails } from "../lib/types";
import { queryKeys } from "../state/queryKeys";
import { fileEntry } from "../browser/entries";
import { useBrowserActions } from "../browser/useBrowserActions";
import { previewPlan, textPreview } from "./previewModel";

const FRESH_MS = 5 * 60_000;
const CHECKERBOARD = {
  backgroundImage: "conic-gradient(#8883 25%, transparent 0 50%, #8883 0 75%, transparent 0)",
  backgroundSize: "16px 16px",
};
const DROP_MS = 60_000;

// An object URL for the current bytes, released when they change or the preview closes.
function useObjectUrl(bytes: ArrayBuffer | undefined, type: string): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!bytes) return setUrl(null);
    const u = URL.createObjectURL(new Blob([bytes], { type }));
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [bytes, type]);
  return url;
}

// Whether a PDF can show inside the preview frame. The frame runs no scripts (the bytes are not
// trusted), and the desktop window's web view draws PDFs with a script viewer, so there the frame
// stays blank; elsewhere it takes an engine that reports a viewer of its own.
export function canShowPdfInline(nav: { pdfViewerEnabled?: boolean } | undefined, inShell: boolean): boolean {
  return !inShell && nav?.pdfViewerEnabled === true;
}

const Box = ({ children }: { children: React.ReactNode }) => (
  <div className="rounded-md border bg-muted/30 p-3 text-[12px] text-muted-foreground">{children}</div>
);

export function ObjectPreview({ profileId, details }: { profileId: string; details: ObjectDetails }) {
  const plan = previewPlan(details);
  const pdfInline = canShowPdfInline(globalThis.navigator, isShell());
  // Where no PDF can be shown the bytes are not fetched.
  const pdfBlocked = plan.kind === "pdf" && !pdfInline;
  const actions = useBrowserActions();
  const q = useQuery({
    queryKey: queryKeys.preview(profileId, details.bucket, details.key, details.etag ?? null, plan.maxBytes),
    queryFn: () => api.previewObject(profileId, details.bucket, details.key, plan.maxBytes),
    enabled: plan.fetch && !pdfBlocked,
    staleTime: FRESH_MS,
    gcTime: DROP_MS,
    retry: false,
  });
  const bytes = plan.fetch && !pdfBlocked ? q.data : undefined;
  // Images go only into <img> (an SVG there runs nothing); PDFs only as a fixed-type blob in a
  // frame that is sandboxed from everything.
  const mediaType = plan.kind === "image" ? imageMimeType(details.key) : "application/pdf";
  const url = useObjectUrl(plan.kind === "image" || (plan.kind === "pdf" && pdfInline) ? bytes : undefined, mediaType);
  const text = useMemo(() => (plan.kind === "text" && bytes ? textPreview(bytes, details) : null), [plan.kind, bytes, details]);

  const openButton = (
    <Button
      variant="outline"
      size="xs"
      onClick={() => void actions.openWithDefaultApp(fileEntry({ key: details.key, size: details.size }))}
    >
      <SquareArrowOutUpRight />
      Open with default app
    </Button>
  );

  let body: React.ReactNode;
  if (plan.kind === "none")
    body = (
      <Box>
        <p className="mb-2">No preview for this file type.</p>
        {openButton}
      </Box>
    );
  else if (plan.archived)
    body = <Box>This object is in an archive storage class ({details.storageClass}). Restore it before previewing.</Box>;
  else if (details.size === 0) body = <Box>Empty object (0 bytes).</Box>;
  else if (plan.tooLarge)
    body = (
      <Box>
        <p className="mb-2">
          Too large to preview ({formatBytes(details.size)}). Previews are limited to {formatBytes(PREVIEW_MAX_BYTES)}.
        </p>
        {openButton}
      </Box>
    );
  else if (pdfBlocked)
    body = (
      <Box>
        <p className="mb-2">PDF files can't be shown here. Open the file to read it.</p>
        {openButton}
      </Box>
    );
  else if (q.isPending)
    body = (
      <Box>
        <LoaderCircle aria-hidden className="inline size-3.5 animate-spin" /> Loading preview…
      </Box>
    );
  else if (q.isError)
    body = (
      <Box>
        <span role="alert" className="flex items-center gap-1.5 text-destructive">
          <CircleAlert aria-hidden className="size-4 shrink-0" />
          {(q.error as { message?: string }).message}
        </span>
      </Box>
    );
  else if (plan.kind === "image")
    body = url && (
      <div className="flex items-center justify-center overflow-hidden rounded-md border" style={CHECKERBOARD}>
        <img src={url} alt={`Preview of ${details.key}`} draggable={false} className="max-h-[288px] max-w-full object-contain" />
      </div>
    );
  else if (plan.kind === "pdf")
    body = (
      <div className="flex flex-col gap-2">
        {url && <iframe src={url} sandbox="" title={`Preview of ${details.key}`} className="h-[384px] w-full rounded-md border bg-white" />}
        <div>{openButton}</div>
      </div>
    );
  else if (text?.binary) body = <Box>This file looks binary; no text preview.</Box>;
  else if (text)
    body = (
      <div className="overflow-hidden rounded-md border">
        <div className="flex justify-between gap-2 border-b bg-muted/40 px-2 py-1 text-[11px] text-muted-foreground">
          <span>{textPreviewLabel(details.key)}</span>
          {text.truncatedNote && <span>{text.truncatedNote}</span>}
        </div>
        <pre aria-label={`Preview of ${details.key}`} className="selectable max-h-[320px] overflow-auto whitespace-pre-wrap break-words p-2 font-mono text-[11px] select-text">
          {text.text}
        </pre>
      </div>
    );
  return <div className="mb-3">{body}</div>;
}
