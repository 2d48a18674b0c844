import type { ComponentProps } from "react";
import { Collapsible as C, Label as L, Progress as P, Tooltip as T } from "radix-ui";
import { cn } from "../../lib/utils";

export function Skeleton({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="skeleton" className={cn("animate-pulse rounded-md bg-muted", className)} {...props} />;
}

export function Badge({ className, ...props }: ComponentProps<"span">) {
  return (
    <span
      data-slot="badge"
      className={cn("inline-flex items-center rounded-md border px-1.5 py-0.5 text-[11px] font-medium", className)}
      {...props}
    />
  );
}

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

export function Progress({ className, value, ...props }: ComponentProps<typeof P.Root>) {
  return (
    <P.Root
      data-slot="progress"
      value={value}
      className={cn("relative h-1.5 w-full overflow-hidden rounded-full bg-primary/20", className)}
      {...props}
    >
      <P.Indicator
        data-slot="progress-indicator"
        className="h-full w-full flex-1 bg-primary"
        style={{ transform: `translateX(-${100 - (value ?? 0)}%)` }}
      />
    </P.Root>
  );
}

export const Collapsible = (props: ComponentProps<typeof C.Root>) => <C.Root data-slot="collapsible" {...props} />;
export const CollapsibleTrigger = (props: ComponentProps<typeof C.Trigger>) => (
  <C.Trigger data-slot="collapsible-trigger" {...props} />
);
export const CollapsibleContent = (props: ComponentProps<typeof C.Content>) => (
  <C.Content data-slot="collapsible-content" {...props} />
);

export function Label({ className, ...props }: ComponentProps<typeof L.Root>) {
  return (
    <L.Root
      data-slot="label"
      className={cn("flex items-center gap-2 text-[13px] font-medium leading-none select-none", className)}
      {...props}
    />
  );
}
