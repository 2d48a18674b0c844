import type { TransferView } from "../lib/types";

// A running upload of 1,000 bytes named after its id, with what `over` changes.
export const transferView = (id: string, over: Partial<TransferView> = {}): TransferView => ({
  id,
  batchId: "batch",
  kind: "upload",
  status: "running",
  profileId: "p",
  bucket: "b",
  name: `file-${id}`,
  key: `k/${id}`,
  destination: `dst/${id}`,
  source: null,
  bytesTotal: 1000,
  bytesDone: 0,
  itemsTotal: 1,
  itemsDone: 0,
  speedBps: 0,
  etaSecs: null,
  attempt: 1,
  multipart: false,
  error: null,
  message: null,
  createdAt: "2026-01-01T00:00:00Z",
  startedAt: null,
  finishedAt: null,
  ...over,
});
