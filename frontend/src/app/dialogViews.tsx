// The dialogs' views, loaded after the first screen (DialogHost).
import type { UpdateInfo } from "../lib/types";
import type { DialogType } from "../state/ui";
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

export type Renderers = { [K in DialogType["type"]]?: (d: Extract<DialogType, { type: K }>) => React.ReactNode };

// Dialog views register here as they exist; a request without one renders nothing.
export const renderers: Renderers = {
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
