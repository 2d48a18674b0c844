import { useUiStore, type DialogType } from "../state/ui";
import { QuitDialog } from "./QuitDialog";
import { UpdateDialog } from "./UpdateDialog";

type Renderers = { [K in DialogType["type"]]?: (d: Extract<DialogType, { type: K }>) => React.ReactNode };

// Dialog views register here as they exist; a request without one renders nothing.
const renderers: Renderers = {
  quit: (d) => <QuitDialog active={d.active} request={d} />,
  update: (d) => <UpdateDialog info={d.info} request={d} />,
};

export function DialogHost() {
  const dialog = useUiStore((s) => s.dialog);
  if (!dialog) return null;
  const render = renderers[dialog.type] as ((d: DialogType) => React.ReactNode) | undefined;
  return render ? <>{render(dialog)}</> : null;
}
