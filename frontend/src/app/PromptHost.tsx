import { useUiStore } from "../state/ui";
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
import { destructiveSolid } from "../components/FormDialog";

export function PromptHost() {
  const prompt = useUiStore((s) => s.prompt);
  const answer = useUiStore((s) => s.answer);
  if (!prompt) return null;
  return (
    // A confirmation that a click outside or Escape answers like "Cancel".
    <Dialog open onOpenChange={(open) => !open && answer(null)}>
      <DialogContent role="alertdialog" showClose={false}>
        <DialogHeader>
          <DialogTitle>{prompt.title}</DialogTitle>
          <DialogDescription>{prompt.description}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" onClick={() => answer(null)}>
            Cancel
          </Button>
          {prompt.options.map((o) => (
            <Button
              key={o.value}
              variant={o.variant === "secondary" ? "outline" : "default"}
              className={cn(o.variant === "destructive" && destructiveSolid)}
              onClick={() => answer(o.value)}
            >
              {o.label}
            </Button>
          ))}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
