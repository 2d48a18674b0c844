import type { ComponentProps, CSSProperties } from "react";
import { Progress as P } from "radix-ui";
import { cn } from "../../lib/utils";

// One box whose background is filled from the left to `value` percent. A filled child inside a
// clipping, positioned box had the page repaint the whole pane around the bar at every change;
// a background that changes repaints the bar alone.
export function Progress({ className, value, style, ...props }: ComponentProps<typeof P.Root>) {
  const fill = `${value ?? 0}%`;
  return (
    <P.Root
      data-slot="progress"
      value={value}
      className={cn(
        "h-1.5 w-full rounded-full bg-primary/20 bg-[linear-gradient(to_right,var(--primary)_var(--fill),transparent_var(--fill))]",
        className,
      )}
      style={{ ...style, "--fill": fill } as CSSProperties}
      {...props}
    />
  );
}
