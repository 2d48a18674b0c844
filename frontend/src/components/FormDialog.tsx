import { useId, useLayoutEffect, type ComponentProps, type FormEvent, type ReactNode } from "react";
import { LoaderCircle } from "lucide-react";
import { Button } from "./ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "./ui/dialog";
import { cn } from "../lib/utils";
import { useUiStore, type DialogType } from "../state/ui";

export const destructiveSolid = "bg-destructive text-white hover:bg-destructive/90";

// The dialog shown for one request. While busy it cannot be dismissed (close button, Escape, a click
// outside) and the store keeps other requests from replacing it. Dismissing calls onDismiss, or
// closes the request.
export function RequestDialog({
  request,
  busy,
  onDismiss,
  onOpenAutoFocus,
  className,
  described = true,
  children,
}: {
  request: DialogType;
  busy: boolean;
  onDismiss?: () => void;
  // Called when the dialog is about to focus its first control; preventing it leaves the focus to the caller.
  onOpenAutoFocus?: (e: Event) => void;
  className?: string;
  // False when the dialog has no description line.
  described?: boolean;
  children: ReactNode;
}) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const setDialogBusy = useUiStore((s) => s.setDialogBusy);
  // Mirrored into the store in the same commit as the buttons change (a layout effect), so the
  // store never still says busy once the dialog shows itself idle. A late answer after this
  // dialog was replaced (by the quit confirmation) leaves the store alone.
  useLayoutEffect(() => {
    if (useUiStore.getState().dialog === request) setDialogBusy(busy);
  }, [busy, request, setDialogBusy]);
  const dismiss = () => {
    if (busy) return;
    if (onDismiss) onDismiss();
    else closeDialog(request);
  };
  const guard = (e: Event) => {
    if (busy) e.preventDefault();
  };
  return (
    <Dialog open onOpenChange={(open) => !open && dismiss()}>
      <DialogContent
        className={className}
        closeDisabled={busy}
        onEscapeKeyDown={guard}
        onPointerDownOutside={guard}
        onInteractOutside={guard}
        onOpenAutoFocus={onOpenAutoFocus}
        {...(described ? {} : { "aria-describedby": undefined })}
      >
        {children}
      </DialogContent>
    </Dialog>
  );
}

// A button that shows a spinner and is disabled while its command runs; a form's submit button unless
// another type is given.
export function BusyButton({
  busy,
  destructive = false,
  disabled,
  className,
  children,
  ...props
}: ComponentProps<typeof Button> & { busy: boolean; destructive?: boolean }) {
  return (
    <Button
      type="submit"
      {...props}
      disabled={disabled || busy}
      className={cn(destructive && destructiveSolid, className)}
      aria-busy={busy || undefined}
    >
      {busy && <LoaderCircle className="animate-spin" aria-hidden />}
      {children}
    </Button>
  );
}

export interface FormDialogProps {
  request: DialogType;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  onSubmit: () => void;
  submitLabel: string;
  busy?: boolean;
  disabled?: boolean;
  destructive?: boolean;
  wide?: boolean;
  className?: string;
  // The submit button takes the focus when the dialog opens.
  focusSubmit?: boolean;
  // The form's accessible name.
  formLabel?: string;
  // Shown at the start of the footer, before Cancel.
  footerNote?: ReactNode;
  onOpenAutoFocus?: (e: Event) => void;
  // Escape, a press outside and the close button call this instead of closing (Cancel closes).
  onDismiss?: () => void;
}

// The frame of the confirmation and form dialogs: header, fields, and Cancel beside the submit button.
export function FormDialog({
  request,
  title,
  description,
  children,
  onSubmit,
  submitLabel,
  busy = false,
  disabled = false,
  destructive = false,
  wide = false,
  className,
  focusSubmit = false,
  formLabel,
  footerNote,
  onOpenAutoFocus,
  onDismiss,
}: FormDialogProps) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const close = () => {
    if (!busy) closeDialog(request);
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!disabled && !busy) onSubmit();
  };
  return (
    <RequestDialog
      request={request}
      busy={busy}
      // The fields scroll in a box of their own above the footer, which stays in view. (A sticky
      // footer drawn over the dialog's padding covered the last field's lower edge.)
      className={cn("flex flex-col gap-0 overflow-hidden p-0", wide && "sm:max-w-2xl", className)}
      described={!!description}
      onOpenAutoFocus={onOpenAutoFocus}
      onDismiss={onDismiss}
    >
      <form onSubmit={submit} className="flex min-h-0 flex-col" noValidate aria-label={formLabel}>
        <div data-dialog-body className="grid min-h-0 gap-4 overflow-y-auto p-5 pb-4">
          <DialogHeader>
            <DialogTitle>{title}</DialogTitle>
            {description && <DialogDescription>{description}</DialogDescription>}
          </DialogHeader>
          {children}
        </div>
        <DialogFooter className={cn("shrink-0 px-5 pt-0 pb-5", footerNote !== undefined && "items-center")}>
          {footerNote}
          <Button type="button" variant="outline" disabled={busy} onClick={close}>
            Cancel
          </Button>
          <BusyButton busy={busy} disabled={disabled} destructive={destructive} autoFocus={focusSubmit || undefined}>
            {submitLabel}
          </BusyButton>
        </DialogFooter>
      </form>
    </RequestDialog>
  );
}

// A labelled control. The control gets `id`, or one made here when none is given (pass the
// control as a function of it). Under it: `message` (an error when `error` is set) or a muted
// `hint`.
export function Field({
  id,
  label,
  children,
  message,
  error,
  hint,
  className,
}: {
  id?: string;
  label: ReactNode;
  children: ReactNode | ((id: string) => ReactNode);
  message?: ReactNode;
  error?: boolean;
  hint?: ReactNode;
  className?: string;
}) {
  const made = useId();
  const fieldId = id ?? made;
  return (
    <div className={cn("grid content-start gap-1.5", className)}>
      <label htmlFor={fieldId} className="text-[13px] font-medium">
        {label}
      </label>
      {typeof children === "function" ? children(fieldId) : children}
      {message && (
        <p id={`${fieldId}-msg`} className={cn("text-[12px]", error ? "text-destructive" : "text-muted-foreground")} role={error ? "alert" : undefined}>
          {message}
        </p>
      )}
      {hint && <div className="text-[11px] text-muted-foreground">{hint}</div>}
    </div>
  );
}
