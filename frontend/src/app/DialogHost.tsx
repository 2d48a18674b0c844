import { Fragment } from "react";
import type { UpdateInfo } from "../lib/types";
import { useUiStore, type DialogType } from "../state/ui";
import { QuitDialog } from "./QuitDialog";
import { UpdateDialog } from "../settings/UpdateDialog";
import { CreateBucketDialog, DeleteBucketDialog, OpenBucketDialog } from "../dialogs/bucketDialogs";
import { BucketPropertiesDialog } from "../dialogs/BucketPropertiesDialog";
import { CopyMoveDialog } from "../dialogs/CopyMoveDialog";
import { DeleteDialog } from "../dialogs/DeleteDialog";
import { NewFolderDialog, RenameDialog, UploadConfirmDialog } from "../dialogs/objectDialogs";
import { ShareDialog } from "../dialogs/ShareDialog";
import { SettingsDialog } from "../settings/SettingsDialog";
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
  update: (d) => <UpdateDialog info={d.info as UpdateInfo} request={d} />,
  "new-folder": (d) => <NewFolderDialog request={d} />,
  rename: (d) => <RenameDialog request={d} keyName={d.key} size={d.size} />,
  "open-bucket": (d) => <OpenBucketDialog request={d} />,
  "create-bucket": (d) => <CreateBucketDialog request={d} />,
  "delete-bucket": (d) => <DeleteBucketDialog request={d} bucket={d.bucket} />,
  "upload-confirm": (d) => <UploadConfirmDialog request={d} paths={d.paths} bucket={d.bucket} prefix={d.prefix} />,
  "copy-move": (d) => <CopyMoveDialog request={d} mode={d.mode} items={d.items} srcBucket={d.srcBucket} />,
  delete: (d) => <DeleteDialog request={d} items={d.items} />,
  share: (d) => <ShareDialog request={d} keyName={d.key} />,
  "bucket-info": (d) => <BucketPropertiesDialog request={d} bucket={d.bucket} />,
  settings: (d) => <SettingsDialog request={d} section={d.section} />,
  profile: (d) => <ProfileEditorDialog profileId={d.profileId} groupId={d.groupId} request={d} />,
  "delete-profile": (d) => <DeleteProfileDialog profileId={d.profileId} request={d} />,
  group: (d) => <GroupDialog groupId={d.groupId} request={d} />,
  "aws-cli": (d) => <AwsCliImportDialog request={d} />,
  export: (d) => <ExportDialog profileIds={d.profileIds} request={d} />,
  import: (d) => <ImportDialog request={d} />,
};

// Each request gets a fresh dialog, so a request replacing one of the same type never inherits its state.
const requestIds = new WeakMap<DialogType, number>();
let nextRequestId = 0;
const requestId = (d: DialogType) => {
  let id = requestIds.get(d);
  if (id === undefined) requestIds.set(d, (id = ++nextRequestId));
  return id;
};

export function DialogHost() {
  const dialog = useUiStore((s) => s.dialog);
  if (!dialog) return null;
  const render = renderers[dialog.type] as ((d: DialogType) => React.ReactNode) | undefined;
  return render ? <Fragment key={requestId(dialog)}>{render(dialog)}</Fragment> : null;
}
