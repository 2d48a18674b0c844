// One method per back-end command. Each builds the command's argument object (camelCase keys,
// null for an absent optional value) and neither checks nor changes a value itself.
import { invokeCommand as call, newChannel } from "./bridge";
import type {
  AppInfo,
  AppSettings,
  BackupArgs,
  BucketInfo,
  BucketListing,
  CliDiscovery,
  ConnectionTestArgs,
  ConnectionTestResult,
  CopyArgs,
  CredentialsInput,
  EnqueueUploadsResult,
  ExportArgs,
  ExportResult,
  Favorite,
  Group,
  ImportPreview,
  ImportSummary,
  LocalConflictAction,
  MultipartUploadEntry,
  ObjectDetails,
  ObjectPage,
  PickedImport,
  PrefixSummary,
  PresignedUrl,
  Profile,
  ProfileInput,
  ProfileList,
  QuitResponse,
  RemoteConflictAction,
  RemoteItem,
  SavedLocation,
  SavedLocations,
  SearchBatch,
  SecretMaterial,
  TransferStatus,
  TransferSummary,
  TransferView,
  UpdateEvent,
  UpdateInfo,
  VersioningStatus,
} from "./types";

type Opt<T> = T | null | undefined;
const orNull = <T>(v: Opt<T>): T | null => (v === undefined ? null : v);

export const api = {
  // Connections and groups
  listProfiles: () => call<ProfileList>("list_profiles"),
  // A new connection's keys, when it stores any.
  createProfile: (input: ProfileInput, credentials?: Opt<SecretMaterial>) =>
    call<Profile>("create_profile", { input, credentials: orNull(credentials) }),
  updateProfile: (id: string, input: ProfileInput, credentials?: CredentialsInput) =>
    call<Profile>("update_profile", { id, input, credentials: credentials ?? { action: "keep" } }),
  deleteProfile: (id: string) => call<null>("delete_profile", { id }),
  duplicateProfile: (id: string) => call<Profile>("duplicate_profile", { id }),
  reorderProfiles: (ids: string[]) => call<null>("reorder_profiles", { ids }),
  setDefaultProfile: (id: string | null) => call<null>("set_default_profile", { id }),
  saveGroup: (group: { id?: string | null; name: string; collapsed?: boolean }) => call<Group>("save_group", { group }),
  deleteGroup: (id: string) => call<null>("delete_group", { id }),
  testConnection: (args: ConnectionTestArgs) => call<ConnectionTestResult>("test_connection", { args }),
  revealCredentials: (id: string) => call<SecretMaterial | null>("reveal_credentials", { id }),
  discoverAwsCliProfiles: () => call<CliDiscovery>("discover_aws_cli_profiles"),
  importAwsCliProfiles: (items: unknown[]) => call<Profile[]>("import_aws_cli_profiles", { items }),

  // Import and export
  exportProfiles: (args: ExportArgs) => call<ExportResult | null>("export_profiles", { args }),
  exportBackup: (args: BackupArgs) => call<ExportResult | null>("export_backup", { args }),
  pickImportFile: () => call<PickedImport | null>("pick_import_file"),
  previewImport: (token: string, password?: Opt<string>) =>
    call<ImportPreview>("preview_import", { token, password: orNull(password) }),
  applyImport: (token: string, decisions: unknown, options: unknown) =>
    call<ImportSummary>("apply_import", { token, decisions, options }),
  cancelImport: (token: string) => call<null>("cancel_import", { token }),

  // Buckets
  listBuckets: (profileId: string) => call<BucketListing>("list_buckets", { profileId }),
  createBucket: (profileId: string, name: string, region?: Opt<string>) =>
    call<null>("create_bucket", { profileId, name, region: orNull(region) }),
  deleteBucket: (profileId: string, name: string, confirmName: string) =>
    call<null>("delete_bucket", { profileId, name, confirmName }),
  bucketInfo: (profileId: string, bucket: string) => call<BucketInfo>("bucket_info", { profileId, bucket }),
  bucketVersioning: (profileId: string, bucket: string) => call<VersioningStatus>("bucket_versioning", { profileId, bucket }),
  listMultipartUploads: (profileId: string, bucket: string) =>
    call<MultipartUploadEntry[]>("list_multipart_uploads", { profileId, bucket }),
  abortMultipartUpload: (profileId: string, bucket: string, key: string, uploadId: string) =>
    call<null>("abort_multipart_upload", { profileId, bucket, key, uploadId }),

  // Objects
  listObjects: (profileId: string, bucket: string, prefix: string, token?: Opt<string>, maxKeys?: Opt<number>) =>
    call<ObjectPage>("list_objects", { profileId, bucket, prefix, token: orNull(token), maxKeys: orNull(maxKeys) }),
  headObject: (profileId: string, bucket: string, key: string) => call<ObjectDetails>("head_object", { profileId, bucket, key }),
  updateObjectMetadata: (profileId: string, bucket: string, key: string, update: unknown) =>
    call<ObjectDetails>("update_object_metadata", { profileId, bucket, key, update }),
  createFolder: (profileId: string, bucket: string, parent: string, name: string) =>
    call<string>("create_folder", { profileId, bucket, parent, name }),
  summarizePrefixes: (profileId: string, bucket: string, prefixes: string[], scanId: string) =>
    call<PrefixSummary[]>("summarize_prefixes", { profileId, bucket, prefixes, scanId }),
  cancelScan: (scanId: string) => call<null>("cancel_scan", { scanId }),
  presignUrl: (
    profileId: string,
    bucket: string,
    key: string,
    method: "get" | "put",
    expiresSecs: number,
    contentType?: Opt<string>,
  ) => call<PresignedUrl>("presign_url", { profileId, bucket, key, method, expiresSecs, contentType: orNull(contentType) }),
  // With a request id the download is the window's running preview: a newer preview or
  // cancelImagePreview(requestId) ends it.
  previewObject: (profileId: string, bucket: string, key: string, maxBytes: number, requestId?: string) =>
    call<ArrayBuffer>("preview_object", { profileId, bucket, key, maxBytes, ...(requestId ? { requestId } : {}) }),
  // The picture the decoder process drew to fit width x height device pixels (see imagePicture.ts).
  previewImage: (profileId: string, bucket: string, key: string, requestId: string, width: number, height: number) =>
    call<ArrayBuffer>("preview_image", { profileId, bucket, key, requestId, width, height }),
  cancelImagePreview: (requestId: string) => call<null>("cancel_image_preview", { requestId }),
  openObject: (profileId: string, bucket: string, key: string) => call<null>("open_object", { profileId, bucket, key }),
  searchObjects: (
    profileId: string,
    bucket: string,
    prefix: string,
    query: string,
    searchId: string,
    onBatch: (batch: SearchBatch) => void,
  ) => call<null>("search_objects", { profileId, bucket, prefix, query, searchId, onBatch: newChannel<SearchBatch>(onBatch) }),
  // Search batch `seq` is drawn: the back end may send the next.
  ackSearchBatch: (searchId: string, seq: number) => call<null>("ack_search_batch", { searchId, seq }),
  cancelSearch: (searchId: string) => call<null>("cancel_search", { searchId }),

  // Saved places
  listLocations: () => call<SavedLocations>("list_locations"),
  addFavorite: (location: SavedLocation, label?: Opt<string>) =>
    call<Favorite>("add_favorite", { location, label: orNull(label) }),
  removeFavorite: (id: string) => call<null>("remove_favorite", { id }),
  recordVisit: (location: SavedLocation) => call<null>("record_visit", { location }),

  // Transfers
  pickUploadFiles: () => call<string[]>("pick_upload_files"),
  pickUploadFolders: () => call<string[]>("pick_upload_folders"),
  pickDownloadFolder: (makeDefault: boolean) => call<string | null>("pick_download_folder", { makeDefault }),
  enqueueUploads: (profileId: string, bucket: string, prefix: string, paths: string[], conflict: RemoteConflictAction) =>
    call<EnqueueUploadsResult>("enqueue_uploads", { profileId, bucket, prefix, paths, conflict }),
  enqueueDownloads: (
    profileId: string,
    bucket: string,
    items: RemoteItem[],
    destDir: string,
    conflict: LocalConflictAction,
  ) => call<string>("enqueue_downloads", { profileId, bucket, items, destDir, conflict }),
  enqueueCopy: (args: CopyArgs) => call<string>("enqueue_copy", { args }),
  enqueueRename: (profileId: string, bucket: string, key: string, size: number, newName: string) =>
    call<string>("enqueue_rename", { profileId, bucket, key, size, newName }),
  enqueueDelete: (profileId: string, bucket: string, keys: string[], prefixes: string[], confirmedBucket: string) =>
    call<string>("enqueue_delete", { profileId, bucket, keys, prefixes, confirmedBucket }),
  checkLocalConflicts: (destDir: string, keys: string[]) => call<string[]>("check_local_conflicts", { destDir, keys }),
  checkRemoteConflicts: (profileId: string, bucket: string, prefix: string, paths: string[]) =>
    call<string[]>("check_remote_conflicts", { profileId, bucket, prefix, paths }),
  listTransfers: (statuses?: Opt<TransferStatus[]>, offset?: number, limit?: number) =>
    call<TransferView[]>("list_transfers", { statuses: orNull(statuses), offset: offset ?? 0, limit: limit ?? 500 }),
  transferSummary: () => call<TransferSummary>("transfer_summary"),
  // Transfer event `seq` is drawn (none: the page starts listening): the back end may send the next.
  ackTransferEvent: (seq?: Opt<number>) => call<null>("ack_transfer_event", { seq: orNull(seq) }),
  cancelTransfer: (id: string) => call<null>("cancel_transfer", { id }),
  cancelBatch: (batchId: string) => call<null>("cancel_batch", { batchId }),
  cancelAllTransfers: () => call<null>("cancel_all_transfers"),
  retryTransfer: (id: string) => call<null>("retry_transfer", { id }),
  retryFailedTransfers: () => call<number>("retry_failed_transfers"),
  clearTransfers: (includeFailed: boolean) => call<null>("clear_transfers", { includeFailed }),
  revealTransfer: (id: string) => call<null>("reveal_transfer", { id }),

  // Settings and the application
  getSettings: () => call<AppSettings>("get_settings"),
  updateSettings: (settings: AppSettings) => call<AppSettings>("update_settings", { settings }),
  clearRecentActivity: () => call<null>("clear_recent_activity"),
  appInfo: () => call<AppInfo>("app_info"),
  openExternal: (target: string) => call<null>("open_external", { target }),
  checkForUpdate: () => call<UpdateInfo | null>("check_for_update"),
  installUpdate: (cancelActiveTransfers: boolean, onEvent: (event: UpdateEvent) => void) =>
    call<null>("install_update", { cancelActiveTransfers, onEvent: newChannel<UpdateEvent>(onEvent) }),
  restartApp: () => call<null>("restart_app"),
  requestQuit: (force: boolean) => call<QuitResponse>("request_quit", { force }),
  copySensitive: (text: string, clearAfterSecs: number) => call<null>("copy_sensitive", { text, clearAfterSecs }),
};
