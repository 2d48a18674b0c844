import { CircleAlert, LoaderCircle, SquareArrowOutUpRight } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "../components/ui/button";
import { formatBytes } from "../lib/format";
import { imageMimeType, PREVIEW_MAX_BYTES, PREVIEW_TEXT_BYTES } from "../lib/fileKinds";
import type { ObjectDetails } from "../lib/types";
import { useImagePicture, useObjectPreviewBytes } from "../state/queries";
import { fileEntry } from "../browser/entries";
import { useBrowserActions } from "../browser/useBrowserActions";
import { usePdfFrame } from "./usePdfFrame";
import { useImageBox, usePictureUrl } from "./useImagePreview";
import { previewPlan } from "./previewModel";
import { TextPreviewView } from "./TextPreviewView";
import { useTextPreview } from "./useTextPreview";

const CHECKERBOARD = {
  backgroundImage: "conic-gradient(#8883 25%, transparent 0 50%, #8883 0 75%, transparent 0)",
  backgroundSize: "16px 16px",
};

const Box = ({ children }: { children: React.ReactNode }) => (
  <div className="rounded-md border bg-muted/30 p-3 text-[12px] text-muted-foreground">{children}</div>
);

// How long a preview loads before it says so: most are shown sooner.
export const LOADING_SHOWN_AFTER_MS = 400;

// The loading line, kept invisible for its first moments. Its mark stands still: one that turned
// had the page draw a frame at every step for as long as a decode ran.
function Loading() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setShown(true), LOADING_SHOWN_AFTER_MS);
    return () => clearTimeout(timer);
  }, []);
  return (
    <Box>
      <span className={shown ? undefined : "invisible"}>
        <LoaderCircle aria-hidden className="inline size-3.5" /> Loading preview…
      </span>
    </Box>
  );
}

// The decoder's refusal of an image too large for its limits: a plain note, not a failure.
const TOO_LARGE = /^This image is too large to preview/;

export function ObjectPreview({ profileId, details }: { profileId: string; details: ObjectDetails }) {
  // An SVG is drawn as a picture; its text can be shown instead (until another file is selected).
  const svg = imageMimeType(details.key) === "image/svg+xml" || (details.contentType ?? "").toLowerCase().startsWith("image/svg");
  const [textOf, setTextOf] = useState<string | null>(null);
  const svgText = svg && textOf === details.key;
  const base = previewPlan(details);
  const plan = svgText ? { ...base, kind: "text" as const, maxBytes: PREVIEW_TEXT_BYTES } : base;
  const actions = useBrowserActions();
  // Images are decoded and drawn at the panel's size by the program's decoder process: the page
  // gets only that small picture, never the image's bytes. PDFs are drawn as pictures into a frame
  // of the page's own writing, sandboxed from everything.
  const image = plan.kind === "image";
  const q = useObjectPreviewBytes(profileId, details, plan.maxBytes, plan.fetch && !image);
  const box = useRef<HTMLDivElement>(null);
  const imageBox = useImageBox(box, image && plan.fetch);
  const picture = useImagePicture(profileId, details, imageBox, image && plan.fetch);
  const pictureUrl = usePictureUrl(image ? picture.data : undefined);
  const bytes = plan.fetch && !image ? q.data : undefined;
  const pdf = usePdfFrame(plan.kind === "pdf" ? bytes : undefined, box);
  const text = useTextPreview(plan.kind === "text" ? bytes : undefined, details);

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

  const showText = (
    <Button variant="outline" size="xs" onClick={() => setTextOf(details.key)}>
      Show as text
    </Button>
  );

  // A file that could not be drawn: why, and the way to open it elsewhere (an SVG's text too).
  const drawFailure = (message: string) =>
    image && TOO_LARGE.test(message) ? (
      <Box>
        <p role="status" className="mb-2">
          {message}
        </p>
        {openButton}
      </Box>
    ) : (
      <Box>
        <span role="alert" className="mb-2 flex items-center gap-1.5 text-destructive">
          <CircleAlert aria-hidden className="size-4 shrink-0" />
          {message}
        </span>
        <div className="flex flex-wrap gap-1.5">
          {openButton}
          {image && svg && showText}
        </div>
      </Box>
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
  // An image's failure (its download, or the decoder's refusal) comes with the way to open it.
  else if (image && picture.isError) body = drawFailure((picture.error as { message?: string }).message ?? "This image could not be drawn.");
  else if (!image && q.isError)
    body = (
      <Box>
        <span role="alert" className="flex items-center gap-1.5 text-destructive">
          <CircleAlert aria-hidden className="size-4 shrink-0" />
          {(q.error as { message?: string }).message}
        </span>
      </Box>
    );
  // A PDF or an image is loading until it is drawn, a text until it is prepared; a failed download
  // is nothing to draw.
  else if (
    (image && !pictureUrl) ||
    (!image && q.isPending) ||
    (plan.kind === "pdf" && (!pdf || pdf.status === "drawing")) ||
    (plan.kind === "text" && (!text || text.status === "preparing"))
  )
    body = <Loading />;
  else if (image)
    body = (
      <div className="flex flex-col gap-1.5">
        <div className="flex items-center justify-center overflow-hidden rounded-md border" style={CHECKERBOARD}>
          <img src={pictureUrl!} alt={`Preview of ${details.key}`} draggable={false} className="max-h-[288px] max-w-full object-contain" />
        </div>
        {(picture.data?.animated || picture.data?.partial || svg) && (
          <div className="flex items-center justify-between gap-2 text-[11px] text-muted-foreground">
            <span>
              {[picture.data?.animated && "Animated image: first frame shown", picture.data?.partial && "Incomplete image: the part that could be read is shown"]
                .filter(Boolean)
                .join(". ")}
            </span>
            {svg && showText}
          </div>
        )}
      </div>
    );
  else if (plan.kind === "pdf" && pdf?.status === "failed") body = drawFailure(pdf.message);
  else if (plan.kind === "pdf")
    body = (
      <div className="flex flex-col gap-2">
        {pdf?.status === "shown" && (
          <iframe srcDoc={pdf.html} sandbox="" title={`Preview of ${details.key}`} className="h-[384px] w-full rounded-md border bg-white" />
        )}
        <div className="flex items-center justify-between gap-2">
          {openButton}
          {pdf?.status === "shown" && pdf.note && <span className="text-[11px] text-muted-foreground">{pdf.note}</span>}
        </div>
      </div>
    );
  else if (text?.status === "failed") body = drawFailure("This text could not be prepared for preview.");
  else if (text?.status === "shown")
    body = text.text.binary ? <Box>This file looks binary; no text preview.</Box> : <TextPreviewView label={details.key} text={text.text} />;
  if (svgText && body)
    body = (
      <div className="flex flex-col gap-1.5">
        {body}
        <div className="flex justify-end">
          <Button variant="outline" size="xs" onClick={() => setTextOf(null)}>
            Show as picture
          </Button>
        </div>
      </div>
    );
  return (
    <div ref={box} className="mb-3">
      {body}
    </div>
  );
}
