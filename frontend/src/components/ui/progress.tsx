import type { ComponentProps } from "react";
import { Progress as P } from "radix-ui";
import { cn } from "../../lib/utils";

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
        className="h-full bg-primary"
        style={{ width: `${value ?? 0}%` }}
      />
    </P.Root>
  );
}
