import { useUiStore, type DialogType } from "../state/ui";
import type { UpdateInfo } from "../lib/types";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../components/ui/dialog";
import { UpdatePanel } from "./UpdatePanel";

// The start-up update offer; it can always be dismissed (a running installation goes on).
export function UpdateDialog({ request, info }: { info: UpdateInfo; request: DialogType }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const close = () => closeDialog(request);
  return (
    <Dialog open onOpenChange={(open) => !open && close()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Software update</DialogTitle>
          <DialogDescription>Your connections and settings are kept.</DialogDescription>
        </DialogHeader>
        <UpdatePanel info={info} onCancel={close} />
      </DialogContent>
    </Dialog>
  );
}
