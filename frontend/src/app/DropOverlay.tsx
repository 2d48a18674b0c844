import { Upload } from "lucide-react";
import { useNavigationStore } from "../state/navigation";
import { useUiStore } from "../state/ui";

export function DropOverlay() {
  const target = useUiStore((s) => s.dropTarget);
  const bucket = useNavigationStore((s) => s.location.bucket);
  if (!target?.active) return null;
  const text = bucket ? `Drop to upload to ${bucket}/${target.prefix ?? ""}` : "Open a bucket to upload files";
  return (
    <div className="pointer-events-none absolute inset-x-0 bottom-6 z-40 flex justify-center">
      <div
        role="status"
        aria-live="polite"
        className="flex items-center gap-2 rounded-full bg-primary px-4 py-2 text-[13px] font-medium text-primary-foreground shadow-lg"
      >
        <Upload className="size-4" aria-hidden />
        {text}
      </div>
    </div>
  );
}
