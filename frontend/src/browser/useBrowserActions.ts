import { useQueryClient } from "@tanstack/react-query";
import { useMemo } from "react";
import { toastError, toastSuccess } from "../lib/toast";
import type { RemoteItem } from "../lib/types";
import { useNavigationStore } from "../state/navigation";
import { queryKeys } from "../state/queryKeys";
import { useUiStore } from "../state/ui";
import { selectedEntries, useSelectionStore, useVisibleEntriesStore, type BrowserEntry } from "./selection";

const toItems = (entries: BrowserEntry[]): RemoteItem[] =>
  entries.map((e) => ({ key: e.key, size: e.isFolder ? 0 : e.size }));

export const s3Uri = (bucket: string, key: string) => `s3://${bucket}/${key}`;

// The operations the toolbar, menus and shortcuts start on the browser's entries.
export function useBrowserActions() {
  const qc = useQueryClient();
  return useMemo(() => {
    const loc = () => useNavigationStore.getState().location;
    const selection = () =>
      selectedEntries(useSelectionStore.getState().selected, useVisibleEntriesStore.getState().visible);
    const ui = () => useUiStore.getState();
    return {
      refresh() {
        const { profileId, bucket, prefix } = loc();
        if (!profileId) return;
        if (!bucket) void qc.invalidateQueries({ queryKey: queryKeys.buckets(profileId) });
        else void qc.invalidateQueries({ queryKey: queryKeys.objects(profileId, bucket, prefix) });
      },
      newFolder() {
        if (loc().bucket) ui().openDialog({ type: "new-folder" });
      },
      rename() {
        const [one, ...rest] = selection();
        if (one && !rest.length) ui().openDialog({ type: "rename", key: one.key, size: one.size });
      },
      remove() {
        const items = toItems(selection());
        if (items.length) ui().openDialog({ type: "delete", items });
      },
      copyOrMove(mode: "copy" | "move") {
        const { bucket } = loc();
        const items = toItems(selection());
        if (bucket && items.length) ui().openDialog({ type: "copy-move", mode, items, srcBucket: bucket });
      },
      share() {
        const [one, ...rest] = selection();
        if (one && !rest.length && !one.isFolder) ui().openDialog({ type: "share", key: one.key });
      },
      clipboardCopy(mode: "cut" | "copy") {
        const { profileId, bucket } = loc();
        const items = toItems(selection());
        if (profileId && bucket && items.length) ui().setClipboard({ mode, profileId, bucket, items });
      },
      async copyText(text: string, what: string) {
        try {
          await navigator.clipboard.writeText(text);
          toastSuccess(`${what} copied`);
        } catch (e) {
          toastError(e, "Could not copy to the clipboard");
        }
      },
      bucketInfo() {
        const { bucket } = loc();
        if (bucket) ui().openDialog({ type: "bucket-info", bucket });
      },
    };
  }, [qc]);
}
