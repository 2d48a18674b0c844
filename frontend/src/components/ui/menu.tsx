import type { ComponentProps } from "react";
import { ContextMenu as CM, DropdownMenu as DM } from "radix-ui";
import { ChevronRight } from "lucide-react";
import { cn } from "../../lib/utils";

const menuContent =
  "z-50 min-w-32 overflow-x-hidden overflow-y-auto rounded-md border bg-popover p-1 text-popover-foreground shadow-md";
const menuItem =
  "relative flex items-center gap-2 rounded-sm px-2 py-1.5 text-[13px] outline-none select-none focus:bg-accent focus:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[inset]:pl-8 data-[variant=destructive]:text-destructive data-[variant=destructive]:focus:bg-destructive/10 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4";
const subTrigger = cn(menuItem, "data-[state=open]:bg-accent");
const separator = "-mx-1 my-1 h-px bg-border";

type ItemExtra = { inset?: boolean; variant?: "default" | "destructive" };

// A closing menu hands the focus back to its trigger unless an item's dialog holds it by then:
// taken from the dialog, the focus is pulled back by the dialog's trap, which selects the whole
// text of the field it lands in.
function returnFocus(onCloseAutoFocus?: (e: Event) => void) {
  return (e: Event) => {
    onCloseAutoFocus?.(e);
    if (document.activeElement?.closest('[role="dialog"], [role="alertdialog"]')) e.preventDefault();
  };
}

export const ContextMenu = (props: ComponentProps<typeof CM.Root>) => <CM.Root data-slot="context-menu" {...props} />;
export const ContextMenuTrigger = (props: ComponentProps<typeof CM.Trigger>) => (
  <CM.Trigger data-slot="context-menu-trigger" {...props} />
);
export const ContextMenuSub = (props: ComponentProps<typeof CM.Sub>) => <CM.Sub data-slot="context-menu-sub" {...props} />;
export function ContextMenuContent({ className, onCloseAutoFocus, ...props }: ComponentProps<typeof CM.Content>) {
  return (
    <CM.Portal>
      <CM.Content
        data-slot="context-menu-content"
        className={cn(menuContent, "max-h-(--radix-context-menu-content-available-height)", className)}
        onCloseAutoFocus={returnFocus(onCloseAutoFocus)}
        {...props}
      />
    </CM.Portal>
  );
}
export const ContextMenuItem = ({ className, inset, variant = "default", ...props }: ComponentProps<typeof CM.Item> & ItemExtra) => (
  <CM.Item data-slot="context-menu-item" data-inset={inset} data-variant={variant} className={cn(menuItem, className)} {...props} />
);
export const ContextMenuSubTrigger = ({ className, inset, children, ...props }: ComponentProps<typeof CM.SubTrigger> & { inset?: boolean }) => (
  <CM.SubTrigger data-slot="context-menu-sub-trigger" data-inset={inset} className={cn(subTrigger, className)} {...props}>
    {children}
    <ChevronRight className="ml-auto" />
  </CM.SubTrigger>
);
export const ContextMenuSubContent = ({ className, ...props }: ComponentProps<typeof CM.SubContent>) => (
  <CM.Portal>
    <CM.SubContent
      data-slot="context-menu-sub-content"
      className={cn(menuContent, "max-h-(--radix-context-menu-content-available-height)", className)}
      {...props}
    />
  </CM.Portal>
);
export const ContextMenuSeparator = ({ className, ...props }: ComponentProps<typeof CM.Separator>) => (
  <CM.Separator data-slot="context-menu-separator" className={cn(separator, className)} {...props} />
);

export const DropdownMenu = (props: ComponentProps<typeof DM.Root>) => <DM.Root data-slot="dropdown-menu" {...props} />;
export const DropdownMenuTrigger = (props: ComponentProps<typeof DM.Trigger>) => (
  <DM.Trigger data-slot="dropdown-menu-trigger" {...props} />
);
export const DropdownMenuSub = (props: ComponentProps<typeof DM.Sub>) => <DM.Sub data-slot="dropdown-menu-sub" {...props} />;
export function DropdownMenuContent({ className, sideOffset = 4, align = "start", onCloseAutoFocus, ...props }: ComponentProps<typeof DM.Content>) {
  return (
    <DM.Portal>
      <DM.Content
        data-slot="dropdown-menu-content"
        sideOffset={sideOffset}
        align={align}
        className={cn(menuContent, "max-h-(--radix-dropdown-menu-content-available-height)", className)}
        onCloseAutoFocus={returnFocus(onCloseAutoFocus)}
        {...props}
      />
    </DM.Portal>
  );
}
export const DropdownMenuItem = ({ className, inset, variant = "default", ...props }: ComponentProps<typeof DM.Item> & ItemExtra) => (
  <DM.Item data-slot="dropdown-menu-item" data-inset={inset} data-variant={variant} className={cn(menuItem, className)} {...props} />
);
export const DropdownMenuSubTrigger = ({ className, inset, children, ...props }: ComponentProps<typeof DM.SubTrigger> & { inset?: boolean }) => (
  <DM.SubTrigger data-slot="dropdown-menu-sub-trigger" data-inset={inset} className={cn(subTrigger, className)} {...props}>
    {children}
    <ChevronRight className="ml-auto" />
  </DM.SubTrigger>
);
export const DropdownMenuSubContent = ({ className, ...props }: ComponentProps<typeof DM.SubContent>) => (
  <DM.Portal>
    <DM.SubContent
      data-slot="dropdown-menu-sub-content"
      className={cn(menuContent, "max-h-(--radix-dropdown-menu-content-available-height)", className)}
      {...props}
    />
  </DM.Portal>
);
export const DropdownMenuSeparator = ({ className, ...props }: ComponentProps<typeof DM.Separator>) => (
  <DM.Separator data-slot="dropdown-menu-separator" className={cn(separator, className)} {...props} />
);
