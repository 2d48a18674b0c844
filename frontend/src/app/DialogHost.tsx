import { useUiStore, type DialogType } from "../state/ui";
import { QuitDialog } from "./QuitDialog";
import { UpdateDialog } from "./UpdateDialog";
import { AwsCliImportDialog } from "../connections/AwsCliImportDialog";
import { DeleteProfileDialog } from "../connections/DeleteProfileDialog";
import { GroupDialog } from "../connections/GroupDialog";
import { ProfileEditorDialog } from "../connections/ProfileEditorDialog";
import { ExportDialog } from "../importexport/ExportDialog";
import { ImportDialog } from "../importexport/ImportDialog";

type Renderers = { [K in DialogType["type"]]?: (d: Extract<DialogType, { type: K }>) => React.ReactNode };

// Dialog views register here as they exist; a request without one renders nothing.
const renderers: Renderers = {
  quit: (d) => <QuitDialog active={d.active} request={d} />,
  update: (d) => <UpdateDialog info={d.info} request={d} />,
  profile: (d) => <ProfileEditorDialog profileId={d.profileId} groupId={d.groupId} request={d} />,
  "delete-profile": (d) => <DeleteProfileDialog profileId={d.profileId} request={d} />,
  group: (d) => <GroupDialog groupId={d.groupId} request={d} />,
  "aws-cli": (d) => <AwsCliImportDialog request={d} />,
  export: (d) => <ExportDialog profileIds={d.profileIds} request={d} />,
  import: (d) => <ImportDialog request={d} />,
};

export function DialogHost() {
  const dialog = useUiStore((s) => s.dialog);
  if (!dialog) return null;
  const render = renderers[dialog.type] as ((d: DialogType) => React.ReactNode) | undefined;
  return render ? <>{render(dialog)}</> : null;
}
