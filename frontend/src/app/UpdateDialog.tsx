import { useUiStore, type DialogType } from "../state/ui";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../components/ui/dialog";

// The update panel is placed inside by the settings views; the dialog itself can always be dismissed.
export function UpdateDialog({ request, children }: { info: unknown; request: DialogType; children?: React.ReactNode }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  return (
    <Dialog open onOpenChange={(open) => !open && closeDialog(request)}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Software update</DialogTitle>
          <DialogDescription>Your connections and settings are kept.</DialogDescription>
        </DialogHeader>
        {children}
      </DialogContent>
    </Dialog>
  );
}
