import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useMemo } from "react";
import { api } from "../lib/api";
import { countLabel, formatBytes, shownName } from "../lib/format";
import { previewKind } from "../lib/fileKinds";
import { toastError, toastInfo, toastSuccess } from "../lib/toast";
import type { AppSettings, LocalConflictAction, RemoteConflictAction, RemoteItem } from "../lib/types";
import { useNavigationStore } from "../state/navigation";
import { appInfoQuery, settingsQuery } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import { useUiStore } from "../state/ui";
import { localConflictQuestion, remoteConflictQuestion } from "./conflicts";
import { selectedEntries, useSelectionStore, useVisibleEntriesStore, type BrowserEntry } from "../state/selection";

export const toItems = (entries: BrowserEntry[]): RemoteItem[] =>
  entries.map((e) => ({ key: e.key, size: e.isFolder ? 0 : e.size }));

export const s3Uri = (bucket: string, key: string) => `s3://${bucket}/${key}`;

type TransferPolicies = { remoteConflict?: string; localConflict?: string };
const policies = (qc: QueryClient) =>
  ((qc.getQueryData<AppSettings>(queryKeys.settings())?.transfers ?? {}) as TransferPolicies);

export async function resolveRemoteConflict(
  qc: QueryClient,
  profileId: string,
  bucket: string,
  prefix: string,
  paths: string[],
): Promise<RemoteConflictAction | null> {
  const policy = policies(qc).remoteConflict ?? "ask";
  if (policy !== "ask") return policy as RemoteConflictAction;
  const conflicts = await api.checkRemoteConflicts(profileId, bucket, prefix, paths);
  if (!conflicts.length) return "overwrite";
  return (await useUiStore.getState().ask(remoteConflictQuestion(conflicts))) as RemoteConflictAction | null;
}

export async function resolveLocalConflict(qc: QueryClient, folder: string, keys: string[]): Promise<LocalConflictAction | null> {
  const policy = policies(qc).localConflict ?? "ask";
  if (policy !== "ask") return policy as LocalConflictAction;
  const conflicts = await api.checkLocalConflicts(folder, keys);
  if (!conflicts.length) return "rename";
  return (await useUiStore.getState().ask(localConflictQuestion(conflicts, folder))) as LocalConflictAction | null;
}

// The folder a plain download goes to: the one set in the settings, else the system's download
// folder. Either is fetched when not cached yet; a failed fetch means asking for a folder.
export async function defaultDownloadFolder(qc: QueryClient): Promise<string | null> {
  const settings = await qc
    .ensureQueryData(settingsQuery)
    .catch(() => undefined);
  if (settings?.downloadDir) return settings.downloadDir;
  const info = await qc
    .ensureQueryData(appInfoQuery)
    .catch(() => undefined);
  return info?.defaultDownloadDir || null;
}

// Every operation the toolbar, menus, shortcuts and drops start on the browser's entries. Each reads
// the stores when it runs; one whose needs are not met does nothing.
export function createBrowserActions(qc: QueryClient) {
  const loc = () => useNavigationStore.getState().location;
  const selection = () => selectedEntries(useSelectionStore.getState().selected, useVisibleEntriesStore.getState().visible);
  const ui = () => useUiStore.getState();

  const uploadPaths = async (paths: string[], bucket: string, prefix: string) => {
    const { profileId } = loc();
    if (!profileId || !paths.length) return;
    try {
      const policy = await resolveRemoteConflict(qc, profileId, bucket, prefix, paths);
      if (!policy) return;
      const { stats } = await api.enqueueUploads(profileId, bucket, prefix, paths, policy);
      let description = `${formatBytes(stats.bytes)} to ${bucket}/${prefix}.`;
      if (stats.skippedLinks) description += ` ${countLabel(stats.skippedLinks, "symbolic link")} skipped.`;
      toastInfo(`Uploading ${countLabel(stats.files, "file")}`, description);
      ui().toggleTransferPanel(true);
    } catch (e) {
      toastError(e, "Could not start the upload");
    }
  };

  const pickAndUpload = async (pick: () => Promise<string[]>) => {
    const { bucket, prefix } = loc();
    if (!bucket) return;
    try {
      const paths = await pick();
      if (paths.length) await uploadPaths(paths, bucket, prefix);
    } catch (e) {
      toastError(e);
    }
  };

  const startDownload = async (entries: BrowserEntry[], ask: boolean) => {
    const { profileId, bucket } = loc();
    if (!profileId || !bucket || !entries.length) return;
    try {
      let folder = ask ? null : await defaultDownloadFolder(qc);
      if (!folder) folder = await api.pickDownloadFolder(false);
      if (!folder) return;
      const policy = await resolveLocalConflict(qc, folder, entries.map((e) => e.key));
      if (!policy) return;
      await api.enqueueDownloads(profileId, bucket, toItems(entries), folder, policy);
      toastInfo(
        `Downloading ${countLabel(entries.length, "item")}`,
        entries.some((e) => e.isFolder) ? `Folders are listed and downloaded in the background to ${folder}.` : `To ${folder}`,
      );
      ui().toggleTransferPanel(true);
    } catch (e) {
      toastError(e, "Could not start the download");
    }
  };

  const openWithDefaultApp = async (entry: BrowserEntry) => {
    const { profileId, bucket } = loc();
    if (!profileId || !bucket || entry.isFolder) return;
    toastInfo(`Opening \u201c${shownName(entry.key)}\u201d…`);
    try {
      await api.openObject(profileId, bucket, entry.key);
    } catch (e) {
      toastError(e, "Could not open the file");
    }
  };

  const copyText = async (text: string, what: string) => {
    try {
      await navigator.clipboard.writeText(text);
      toastSuccess(`${what} copied`);
    } catch (e) {
      toastError(e, "Could not copy to the clipboard");
    }
  };

  return {
    uploadFiles: () => pickAndUpload(api.pickUploadFiles),
    uploadFolders: () => pickAndUpload(api.pickUploadFolders),
    uploadPaths,
    download: (entries: BrowserEntry[] = selection()) => startDownload(entries, false),
    downloadTo: (entries: BrowserEntry[] = selection()) => startDownload(entries, true),
    newFolder() {
      if (loc().bucket) ui().openDialog({ type: "new-folder" });
    },
    rename(entry: BrowserEntry | undefined = selection()[0]) {
      if (entry) ui().openDialog({ type: "rename", key: entry.key, size: entry.size });
    },
    remove(entries: BrowserEntry[] = selection()) {
      if (entries.length) ui().openDialog({ type: "delete", items: toItems(entries) });
    },
    copyOrMove(mode: "copy" | "move", entries: BrowserEntry[] = selection()) {
      const { bucket } = loc();
      if (bucket && entries.length) ui().openDialog({ type: "copy-move", mode, items: toItems(entries), srcBucket: bucket });
    },
    share(entry: BrowserEntry | undefined = selection().find((e) => !e.isFolder)) {
      if (entry && !entry.isFolder) ui().openDialog({ type: "share", key: entry.key });
    },
    properties: () => ui().toggleProperties(true),
    refresh() {
      const { profileId, bucket } = loc();
      if (!profileId) return;
      void qc.invalidateQueries({ queryKey: bucket ? queryKeys.bucketObjects(profileId, bucket) : queryKeys.buckets(profileId) });
    },
    openEntry(entry: BrowserEntry) {
      const { profileId, bucket } = loc();
      if (!profileId || !bucket) return;
      if (entry.isFolder) return useNavigationStore.getState().navigate({ profileId, bucket, prefix: entry.key });
      if (previewKind(entry.key) !== "none") {
        useSelectionStore.getState().select(entry.key, "single", [entry.key]);
        return ui().toggleProperties(true);
      }
      void openWithDefaultApp(entry);
    },
    openWithDefaultApp,
    clipboardCopy(mode: "cut" | "copy") {
      const { profileId, bucket } = loc();
      const items = toItems(selection());
      if (!profileId || !bucket || !items.length) return;
      ui().setClipboard({ mode, profileId, bucket, items });
      toastInfo(`${mode === "cut" ? "Cut" : "Copied"} ${countLabel(items.length, "item")}`, "Paste in another folder to finish.");
    },
    async paste() {
      const clip = ui().clipboard;
      const { profileId, bucket, prefix } = loc();
      if (!clip || !profileId || !bucket) return;
      if (clip.profileId !== profileId)
        return toastError({ code: "invalid_input", message: "Items can only be pasted within the same connection.", retryable: false });
      const cross = clip.bucket !== bucket;
      const move = clip.mode === "cut";
      if (move && cross) {
        const answer = await ui().ask({
          title: "Move to a different bucket?",
          description: `${countLabel(clip.items.length, "item")} will be copied from \u201c${clip.bucket}\u201d to \u201c${bucket}\u201d and then deleted from \u201c${clip.bucket}\u201d after each copy is verified.`,
          options: [{ value: "move", label: "Move", variant: "destructive" }],
        });
        if (!answer) return;
      }
      try {
        await api.enqueueCopy({
          profileId,
          srcBucket: clip.bucket,
          items: clip.items,
          dstBucket: bucket,
          dstPrefix: prefix,
          mode: move ? "move" : "copy",
          conflict: "skip",
          confirmCrossBucket: cross,
        });
        if (move) ui().setClipboard(null);
        ui().toggleTransferPanel(true);
      } catch (e) {
        toastError(e, "Could not paste");
      }
    },
    copyText,
    bucketInfo() {
      const { bucket } = loc();
      if (bucket) ui().openDialog({ type: "bucket-info", bucket });
    },
  };
}

export type BrowserActions = ReturnType<typeof createBrowserActions>;

export function useBrowserActions(): BrowserActions {
  const qc = useQueryClient();
  return useMemo(() => createBrowserActions(qc), [qc]);
}
