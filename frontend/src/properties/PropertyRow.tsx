import { Info } from "lucide-react";
import { WithTooltip } from "../components/ui/tooltip";
import { cn } from "../lib/utils";

// One label and value; nothing is drawn for a missing or empty value.
export function PropertyRow({ label, value, mono, hint }: { label: string; value: React.ReactNode; mono?: boolean; hint?: string }) {
  if (value === null || value === undefined || value === "") return null;
  return (
    <div className="flex gap-2 py-0.5 text-[12px]" role="group" aria-label={label}>
      <span className="w-[100px] shrink-0 text-muted-foreground">
        {label}
        {hint && (
          <WithTooltip label={hint}>
            <span tabIndex={0} aria-label={hint} className="ml-1 inline-flex cursor-help align-[-2px]">
              <Info aria-hidden className="size-3" />
            </span>
          </WithTooltip>
        )}
      </span>
      <span className={cn("selectable min-w-0 flex-1 break-words select-text", mono && "break-all font-mono text-[11px]")}>{value}</span>
    </div>
  );
}
