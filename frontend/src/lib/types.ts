// Records that cross the bridge, as the views use them. Fields the views do not read are kept open.

import type { AppError } from "./bridge";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export type AuthType =
  | "static"
  | "temporary"
  | "aws-cli-profile"
  | "sso"
  | "environment"
  | "assume-role"
  | "default-chain";

// One record for every kind: `type` names it; the fields of other kinds are left out.
export interface AuthConfig {
  type: AuthType;
  profileName?: string;
  expiresAt?: string | null;
  roleArn?: string;
  externalId?: string | null;
  sessionName?: string | null;
  durationSeconds?: number | null;
  source?: { type: AssumeRoleSourceType; profileName?: string };
  [key: string]: unknown;
}

// A stored connection: the settings it was saved with, under its id.
export interface Profile extends ProfileInput {
  id: string;
  sortOrder?: number;
  credentialHint?: CredentialHint | null;
  createdAt?: string;
  updatedAt?: string;
  // In the connection list only.
  isDefault?: boolean;
  [key: string]: unknown;
}

export interface Group {
  id: string;
  name: string;
  sortOrder: number;
  collapsed: boolean;
  [key: string]: unknown;
}

export interface ProfileList {
  profiles: Profile[];
  groups: Group[];
  activeIds: string[];
  credentialStore?: string;
}

export interface ProfileInput {
  name: string;
  region: string | null;
  endpoint: string | null;
  auth: AuthConfig;
  defaultBucket: string | null;
  defaultPrefix: string | null;
  pathStyle?: boolean;
  groupId: string | null;
  color: string | null;
  options?: ConnectionOptions;
}

// What a connection test runs on: a stored connection, with unsaved edits when `input` is given,
// or a new one; keys typed into the editor; the bucket to try.
export interface ConnectionTestArgs {
  profileId?: string | null;
  input?: ProfileInput | null;
  credentials?: SecretMaterial | null;
  bucket?: string | null;
}

// Which connections an export writes (all when profileIds is null) and what goes with them.
export interface ExportArgs {
  profileIds?: string[] | null;
  includePreferences?: boolean;
  includeFavorites?: boolean;
}

// An encrypted backup: the export's selection, its password twice and the connections whose keys go in.
export interface BackupArgs extends ExportArgs {
  password: string;
  passwordConfirmation: string;
  includeCredentialsFor?: string[];
}

// What an update does with a connection's stored keys.
export type CredentialsInput = { action: "keep" } | { action: "clear" } | { action: "replace"; credentials: SecretMaterial };

export interface Location {
  profileId: string | null;
  bucket: string | null;
  prefix: string;
}

export interface SavedLocation {
  profileId: string;
  bucket: string;
  prefix: string;
}

export interface Favorite extends SavedLocation {
  id: string;
  label: string | null;
  createdAt: string;
}

export interface RecentVisit extends SavedLocation {
  visitedAt: string;
}

export interface SavedLocations {
  favorites: Favorite[];
  recents: RecentVisit[];
}

export interface RemoteItem {
  key: string;
  size: number;
}

export type RemoteConflictAction = "overwrite" | "skip";
export type LocalConflictAction = "rename" | "overwrite" | "skip";

export interface CopyArgs {
  profileId: string;
  srcBucket: string;
  items: RemoteItem[];
  dstBucket: string;
  dstPrefix: string;
  mode: "copy" | "move";
  conflict: RemoteConflictAction;
  confirmCrossBucket?: boolean;
}

export interface UploadStats {
  files: number;
  folders: number;
  bytes: number;
  skippedLinks: number;
  skippedSystemFiles: number;
}

export interface EnqueueUploadsResult {
  batchId: string;
  stats: UploadStats;
}

export type TransferStatus = "queued" | "running" | "retrying" | "completed" | "failed" | "cancelled" | "skipped";
export type TransferKind = "upload" | "download" | "copy" | "move" | "delete";

// One transfer as the back end writes it: every field is always present, null where it has no value.
export interface TransferView {
  id: string;
  // Null for a delete.
  batchId: string | null;
  kind: TransferKind;
  status: TransferStatus;
  profileId: string;
  bucket: string;
  name: string;
  key: string;
  destination: string;
  // The local path read from, as shown.
  source: string | null;
  bytesTotal: number;
  bytesDone: number;
  itemsTotal: number;
  itemsDone: number;
  speedBps: number;
  etaSecs: number | null;
  attempt: number;
  multipart: boolean;
  error: AppError | null;
  message: string | null;
  createdAt: string;
  startedAt: string | null;
  finishedAt: string | null;
}

export interface TransferSummary {
  queued: number;
  running: number;
  completed: number;
  failed: number;
  cancelled: number;
  skipped: number;
  queuedBytes: number;
  activeBytesTotal: number;
  activeBytesDone: number;
  speedBps: number;
  planning: number;
  // While anything is pending: the jobs finished since the queue was last idle, and their bytes.
  batchDone: number;
  batchBytesDone: number;
  // Failed jobs no longer listed (the oldest beyond the kept number of failures).
  failedDropped: number;
}

export interface TransferNotice {
  error: unknown;
  [key: string]: unknown;
}

export interface TransferEvent {
  // The number the page's acknowledgement names (none on the start-up summary applied as an event).
  seq?: number;
  changed: TransferView[];
  removed: string[];
  summary: TransferSummary;
  notices?: TransferNotice[];
}

export interface ObjectEntry {
  key: string;
  size: number;
  lastModified?: string | null;
  etag?: string | null;
  storageClass?: string | null;
  [key: string]: unknown;
}

export interface ObjectPage {
  prefix?: string;
  folders: string[];
  objects: ObjectEntry[];
  nextToken: string | null;
  hasFolderMarker?: boolean;
  [key: string]: unknown;
}

export interface BucketEntry {
  name: string;
  region?: string | null;
  creationDate?: string | null;
}

export interface BucketListing {
  buckets: BucketEntry[];
  listDenied?: boolean;
  message?: string | null;
}

export type ThemePreference = "system" | "light" | "dark";

export interface UiSettings {
  viewMode?: "list" | "grid";
  transferPanelOpen?: boolean;
  showStorageClass?: boolean;
  showCheckboxes?: boolean;
  sidebarWidth?: number;
  [key: string]: unknown;
}

export interface AppSettings {
  theme?: ThemePreference;
  ui?: UiSettings;
  [key: string]: unknown;
}

export interface QuitResponse {
  needsConfirmation: boolean;
  activeTransfers: number;
}

export interface DragEvent {
  type: "enter" | "over" | "leave" | "drop";
  paths?: string[];
  x?: number;
  y?: number;
}

// Connection editing, connection tests and the AWS CLI files.
export type AssumeRoleSourceType = "default-chain" | "environment" | "aws-cli-profile" | "static";

export interface ConnectionOptions {
  allowInsecureHttp: boolean;
  checksumMode: "auto" | "when-supported" | "when-required";
  connectTimeoutSecs: number;
  maxAttempts: number;
  fixedRegion: boolean;
}

export interface CredentialHint {
  accessKeyIdHint: string;
  hasSessionToken: boolean;
}

// Revealed keys leave out a session token they do not have.
export interface SecretMaterial {
  accessKeyId: string;
  secretAccessKey: string;
  sessionToken?: string | null;
}

export type TestStepStatus = "ok" | "denied" | "failed" | "skipped";

export interface TestStep {
  id: string;
  label: string;
  status: TestStepStatus;
  message: string;
}

export interface ConnectionTestResult {
  ok: boolean;
  summary: string;
  region: string;
  identityArn: string | null;
  bucketCount: number | null;
  bucketRegion: string | null;
  steps: TestStep[];
}

export interface CliProfileInfo {
  name: string;
  kind: string;
  region: string | null;
  endpointUrl: string | null;
  roleArn: string | null;
  sourceProfile: string | null;
  ssoSession: string | null;
  inConfig: boolean;
  inCredentials: boolean;
  // Why the import would refuse this profile; null when it can be imported.
  importProblem: string | null;
}

export interface CliDiscovery {
  configPath: string;
  credentialsPath: string;
  configFound: boolean;
  credentialsFound: boolean;
  profiles: CliProfileInfo[];
}

// Moving connections between computers.
export interface ExportResult {
  path: string;
  profiles: number;
  credentials: number;
}

export interface PickedImport {
  token: string;
  fileName: string;
  encrypted: boolean;
  // A backup whose key-derivation costs make opening it take a while.
  slowToOpen?: boolean;
}

export interface ImportConflict {
  type: "none" | "same-id" | "equivalent" | "same-name";
  existingId?: string | null;
  existingName?: string | null;
}

export interface ProfilePreview {
  id: string;
  name: string;
  region: string | null;
  endpoint: string | null;
  authType: AuthType;
  cliProfileName: string | null;
  hasCredentials: boolean;
  needsCredentials: boolean;
  groupName: string | null;
  conflict: ImportConflict;
}

export interface ImportPreview {
  token?: string;
  kind: "backup" | "profiles";
  schemaVersion: number;
  exportedAt: string;
  appVersion: string | null;
  profiles: ProfilePreview[];
  groupCount: number;
  favoriteCount: number;
  hasPreferences: boolean;
  warnings: string[];
}

export type ImportAction = "import" | "skip" | "rename" | "replace" | "merge";

export interface ImportDecision {
  incomingId: string;
  action: ImportAction;
  newName?: string;
  targetId?: string;
}

export interface ImportSummary {
  imported: number;
  replaced: number;
  merged: number;
  skipped: number;
  credentialsStored: number;
  favoritesImported: number;
  preferencesImported: boolean;
  profileIds: string[];
}

// Bucket and object dialogs, settings and updates.
export type ProbeStatus = "value" | "not-configured" | "denied" | "unsupported" | "error";

export interface BucketProbe {
  status: ProbeStatus;
  value?: string | null;
}

export interface BucketInfo {
  name: string;
  region: string;
  versioning: BucketProbe;
  encryption: BucketProbe;
  objectLock: BucketProbe;
}

export type VersioningStatus = "enabled" | "suspended" | "disabled" | "unknown";


export interface ObjectChecksums {
  sha256?: string | null;
  sha1?: string | null;
  crc32?: string | null;
  crc32c?: string | null;
  crc64nvme?: string | null;
  checksumType?: string | null;
}

export interface ObjectDetails {
  key: string;
  bucket: string;
  region?: string | null;
  size: number;
  lastModified?: string | null;
  storageClass: string;
  etag?: string | null;
  etagIsMultipart?: boolean;
  checksums?: ObjectChecksums | null;
  versionId?: string | null;
  contentType?: string | null;
  cacheControl?: string | null;
  contentDisposition?: string | null;
  contentEncoding?: string | null;
  contentLanguage?: string | null;
  serverSideEncryption?: string | null;
  sseKmsKeyId?: string | null;
  sseCustomerAlgorithm?: string | null;
  objectLockMode?: string | null;
  objectLockRetainUntil?: string | null;
  objectLockLegalHold?: string | null;
  restore?: string | null;
  archiveStatus?: string | null;
  expires?: string | null;
  bucketKeyEnabled?: boolean | null;
  websiteRedirectLocation?: string | null;
  deleteMarker?: boolean | null;
  metadata?: Record<string, string>;
  [key: string]: unknown;
}

export interface MetadataUpdate {
  contentType: string | null;
  cacheControl: string | null;
  contentDisposition: string | null;
  contentEncoding: string | null;
  contentLanguage: string | null;
  metadata: Record<string, string>;
}

export interface PrefixSummary {
  prefix: string;
  objects: number;
  bytes: number;
  truncated: boolean;
}

export interface PresignedUrl {
  url: string;
  method: string;
  expiresAt: string;
  warning: string | null;
}

export interface MultipartUploadEntry {
  key: string;
  uploadId: string;
  initiated: string | null;
  storageClass: string | null;
}

export interface AppInfo {
  name: string;
  version: string;
  shellVersion: string;
  os: string;
  arch: string;
  dataDir: string;
  credentialStore: string;
  credentialStoreAvailable: boolean;
  website?: string;
  defaultDownloadDir: string | null;
  // False in a build whose updater has no signing key to verify updates with.
  updaterConfigured: boolean;
}

export interface SearchBatch {
  searchId: string;
  // The number the page's acknowledgement names.
  seq: number;
  matches: ObjectEntry[];
  scanned: number;
  done: boolean;
  limitReached: boolean;
  error?: { code: string; message: string; detail?: string; retryable?: boolean } | null;
}


export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
}

export type UpdateEvent =
  | { event: "started"; contentLength: number | null }
  | { event: "progress"; downloaded: number }
  | { event: "installing" };

export interface TransferSettings {
  concurrency: number;
  multipartThresholdMib: number;
  partSizeMib: number;
  partConcurrency: number;
  maxRetries: number;
  localConflict: "ask" | "rename" | "overwrite" | "skip";
  remoteConflict: "ask" | "overwrite" | "skip";
  ignoreSystemFiles: boolean;
}

export interface SecuritySettings {
  clipboardClearSecs: number;
  presignDefaultSecs: number;
}

export type StartupAction = "restore-last-location" | "open-default-profile" | "show-welcome";

export interface UpdateSettings {
  autoCheck: boolean;
  channel: string;
}

export interface AppSettings {
  language?: string;
  startup?: StartupAction;
  recentLimit?: number;
  downloadDir?: string | null;
  defaultProfileId?: string | null;
  transfers?: TransferSettings;
  security?: SecuritySettings;
  updates?: UpdateSettings;
  lastLocation?: SavedLocation | null;
}
