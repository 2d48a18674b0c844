import type { ComponentProps } from "react";
import { Tooltip as T } from "radix-ui";
import { cn } from "../../lib/utils";

export const TooltipProvider = (props: ComponentProps<typeof T.Provider>) => (
  <T.Provider data-slot="tooltip-provider" {...props} />
);
export const Tooltip = (props: ComponentProps<typeof T.Root>) => <T.Root data-slot="tooltip" {...props} />;
export const TooltipTrigger = (props: ComponentProps<typeof T.Trigger>) => (
  <T.Trigger data-slot="tooltip-trigger" {...props} />
);
export function TooltipContent({ className, sideOffset = 4, ...props }: ComponentProps<typeof T.Content>) {
  return (
    <T.Portal>
      <T.Content
        data-slot="tooltip-content"
        sideOffset={sideOffset}
        className={cn(
          "z-50 max-w-80 rounded-md bg-foreground px-2 py-1 text-[11px] text-background shadow-sm",
          className,
        )}
        {...props}
      />
    </T.Portal>
  );
}

// A control with a hover/focus tooltip.
export function WithTooltip({ label, children }: { label: string; children: React.ReactElement }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>{children}</TooltipTrigger>
      <TooltipContent>{label}</TooltipContent>
    </Tooltip>
  );
}
