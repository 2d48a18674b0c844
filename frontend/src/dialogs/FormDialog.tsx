import { useEffect, type FormEvent, type ReactNode } from "react";
import { LoaderCircle } from "lucide-react";
import { Button } from "../components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../components/ui/dialog";
import { cn } from "../lib/utils";
import { useUiStore, type DialogType } from "../state/ui";

export const destructiveSolid = "bg-destructive text-white hover:bg-destructive/90";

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
}

// The frame of the confirmation and form dialogs: header, fields, and Cancel beside the submit button.
// While busy it cannot be dismissed and the store keeps other requests from replacing it.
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
}: FormDialogProps) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const setDialogBusy = useUiStore((s) => s.setDialogBusy);
  useEffect(() => {
    if (useUiStore.getState().dialog === request) setDialogBusy(busy);
  }, [busy, request, setDialogBusy]);
  const close = () => {
    if (!busy) closeDialog(request);
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!disabled && !busy) onSubmit();
  };
  return (
    <Dialog open onOpenChange={(open) => !open && close()}>
      <DialogContent
        className={cn(wide && "sm:max-w-2xl")}
        closeDisabled={busy}
        onEscapeKeyDown={(e) => busy && e.preventDefault()}
        onPointerDownOutside={(e) => busy && e.preventDefault()}
        onInteractOutside={(e) => busy && e.preventDefault()}
        {...(description ? {} : { "aria-describedby": undefined })}
      >
        <form onSubmit={submit} className="grid gap-4" noValidate>
          <DialogHeader>
            <DialogTitle>{title}</DialogTitle>
            {description && <DialogDescription>{description}</DialogDescription>}
          </DialogHeader>
          {children}
          <DialogFooter>
            <Button type="button" variant="outline" disabled={busy} onClick={close}>
              Cancel
            </Button>
            <Button type="submit" disabled={disabled || busy} className={cn(destructive && destructiveSolid)} aria-busy={busy || undefined}>
              {busy && <LoaderCircle className="animate-spin" aria-hidden />}
              {submitLabel}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}

// A labelled field with an error or hint line under it.
export function Field({ id, label, children, message, error }: { id: string; label: ReactNode; children: ReactNode; message?: ReactNode; error?: boolean }) {
  return (
    <div className="grid gap-1.5">
      <label htmlFor={id} className="text-[13px] font-medium">
        {label}
      </label>
      {children}
      {message && (
        <p id={`${id}-msg`} className={cn("text-[12px]", error ? "text-destructive" : "text-muted-foreground")} role={error ? "alert" : undefined}>
          {message}
        </p>
      )}
    </div>
  );
}
