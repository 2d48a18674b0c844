// Every cache key of the page is built here.
export const queryKeys = {
  profiles: () => ["profiles"] as const,
  settings: () => ["settings"] as const,
  appInfo: () => ["app-info"] as const,
  locations: () => ["locations"] as const,
  buckets: (profileId: string | null | undefined) => ["buckets", profileId ?? "none"] as const,
  bucketObjects: (profileId: string, bucket: string) => ["objects", profileId, bucket] as const,
  objects: (profileId: string | null | undefined, bucket: string | null | undefined, prefix: string) =>
    ["objects", profileId ?? "none", bucket ?? "", prefix] as const,
  details: (profileId: string | null | undefined, bucket: string | null | undefined, key: string | null | undefined) =>
    ["details", profileId ?? "", bucket ?? "", key ?? ""] as const,
  bucketInfo: (profileId: string, bucket: string) => ["bucket-info", profileId, bucket] as const,
  preview: (profileId: string, bucket: string, key: string, etag: string | null, maxBytes: number) =>
    ["preview", profileId, bucket, key, etag, maxBytes] as const,
  previewImage: (profileId: string, bucket: string, key: string, etag: string | null, width: number, height: number) =>
    ["previewImage", profileId, bucket, key, etag, width, height] as const,
  multipart: (profileId: string, bucket: string) => ["multipart", profileId, bucket] as const,
  folderPicker: (profileId: string | null, bucket: string, prefix: string) => ["picker", profileId ?? "none", bucket, prefix] as const,
  awsCli: () => ["aws-cli"] as const,
  queuedTransfers: (queued: number) => ["transfers", "queued", queued] as const,
};
