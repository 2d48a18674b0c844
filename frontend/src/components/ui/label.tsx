import type { ComponentProps } from "react";
import { Label as L } from "radix-ui";
import { cn } from "../../lib/utils";

export function Label({ className, ...props }: ComponentProps<typeof L.Root>) {
  return (
    <L.Root
      data-slot="label"
      className={cn("flex items-center gap-2 text-[13px] font-medium leading-none select-none", className)}
      {...props}
    />
  );
}
