import type { ComponentProps } from "react";
import { Collapsible as C } from "radix-ui";

export const Collapsible = (props: ComponentProps<typeof C.Root>) => <C.Root data-slot="collapsible" {...props} />;
export const CollapsibleTrigger = (props: ComponentProps<typeof C.Trigger>) => (
  <C.Trigger data-slot="collapsible-trigger" {...props} />
);
export const CollapsibleContent = (props: ComponentProps<typeof C.Content>) => (
  <C.Content data-slot="collapsible-content" {...props} />
);
