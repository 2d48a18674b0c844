import { useState, type ComponentProps } from "react";
import { AlertDialog as A, Dialog as D } from "radix-ui";
import { X } from "lucide-react";
import { cn } from "../../lib/utils";
import { currentOpener, returnFocus } from "./focusReturn";

const overlay = "fixed inset-0 z-50 bg-black/40";
const content =
  "fixed top-1/2 left-1/2 z-50 grid max-h-[calc(100%-2rem)] w-full max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 gap-4 overflow-y-auto rounded-xl border bg-card p-5 text-card-foreground shadow-lg outline-none sm:max-w-lg";
const header = "flex flex-col gap-1.5 text-left";
const footer = "flex flex-col-reverse gap-2 sm:flex-row sm:justify-end";
const title = "text-[15px] leading-none font-semibold";
const description = "text-[13px] text-muted-foreground";

export const Dialog = (props: ComponentProps<typeof D.Root>) => <D.Root data-slot="dialog" {...props} />;
export const DialogPortal = (props: ComponentProps<typeof D.Portal>) => <D.Portal data-slot="dialog-portal" {...props} />;
export const DialogOverlay = ({ className, ...props }: ComponentProps<typeof D.Overlay>) => (
  <D.Overlay data-slot="dialog-overlay" className={cn(overlay, className)} {...props} />
);

// A closing dialog hands the focus back to what opened it (unless the caller's handler prevents it).
function useFocusReturn(onCloseAutoFocus?: (e: Event) => void) {
  const [opener] = useState(currentOpener);
  return (e: Event) => {
    onCloseAutoFocus?.(e);
    if (e.defaultPrevented) return;
    e.preventDefault();
    returnFocus(opener);
  };
}

export function DialogContent({
  className,
  children,
  showClose = true,
  closeDisabled = false,
  onCloseAutoFocus,
  ...props
}: ComponentProps<typeof D.Content> & { showClose?: boolean; closeDisabled?: boolean }) {
  const onClose = useFocusReturn(onCloseAutoFocus);
  return (
    <DialogPortal>
      <DialogOverlay />
      <D.Content data-slot="dialog-content" className={cn(content, className)} onCloseAutoFocus={onClose} {...props}>
        {children}
        {showClose && (
          <D.Close
            data-slot="dialog-close"
            disabled={closeDisabled}
            aria-label="Close"
            className="absolute top-3 right-3 rounded-sm opacity-70 outline-none hover:opacity-100 focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none"
          >
            <X className="size-4" />
          </D.Close>
        )}
      </D.Content>
    </DialogPortal>
  );
}

export const DialogHeader = ({ className, ...props }: ComponentProps<"div">) => (
  <div data-slot="dialog-header" className={cn(header, className)} {...props} />
);
export const DialogFooter = ({ className, ...props }: ComponentProps<"div">) => (
  <div data-slot="dialog-footer" className={cn(footer, className)} {...props} />
);
export const DialogTitle = ({ className, ...props }: ComponentProps<typeof D.Title>) => (
  <D.Title data-slot="dialog-title" className={cn(title, className)} {...props} />
);
export const DialogDescription = ({ className, ...props }: ComponentProps<typeof D.Description>) => (
  <D.Description data-slot="dialog-description" className={cn(description, className)} {...props} />
);

export const AlertDialog = (props: ComponentProps<typeof A.Root>) => <A.Root data-slot="alert-dialog" {...props} />;
export const AlertDialogPortal = (props: ComponentProps<typeof A.Portal>) => (
  <A.Portal data-slot="alert-dialog-portal" {...props} />
);
export const AlertDialogOverlay = ({ className, ...props }: ComponentProps<typeof A.Overlay>) => (
  <A.Overlay data-slot="alert-dialog-overlay" className={cn(overlay, className)} {...props} />
);
export function AlertDialogContent({ className, onCloseAutoFocus, ...props }: ComponentProps<typeof A.Content>) {
  const onClose = useFocusReturn(onCloseAutoFocus);
  return (
    <AlertDialogPortal>
      <AlertDialogOverlay />
      <A.Content data-slot="alert-dialog-content" className={cn(content, className)} onCloseAutoFocus={onClose} {...props} />
    </AlertDialogPortal>
  );
}
export const AlertDialogHeader = ({ className, ...props }: ComponentProps<"div">) => (
  <div data-slot="alert-dialog-header" className={cn(header, className)} {...props} />
);
export const AlertDialogFooter = ({ className, ...props }: ComponentProps<"div">) => (
  <div data-slot="alert-dialog-footer" className={cn(footer, className)} {...props} />
);
export const AlertDialogTitle = ({ className, ...props }: ComponentProps<typeof A.Title>) => (
  <A.Title data-slot="alert-dialog-title" className={cn(title, className)} {...props} />
);
export const AlertDialogDescription = ({ className, ...props }: ComponentProps<typeof A.Description>) => (
  <A.Description data-slot="alert-dialog-description" className={cn(description, className)} {...props} />
);
