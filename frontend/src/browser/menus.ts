import {
  ClipboardPaste,
  Copy,
  Download,
  Eye,
  FolderOpen,
  FolderPlus,
  Info,
  Link,
  Pencil,
  RefreshCw,
  Scissors,
  SquareArrowOutUpRight,
  Trash2,
  Upload,
} from "lucide-react";
import type { MenuEntry } from "../components/MenuEntries";
import { isMac } from "../lib/shortcuts";
import type { BrowserEntry } from "../state/selection";
import { s3Uri, type BrowserActions } from "./useBrowserActions";

export const itemShortcuts = () =>
  isMac() ? { open: "Mod+Down", rename: "Enter", delete: "Mod+Backspace" } : { open: "Enter", rename: "F2", delete: "Delete" };

export function itemMenuEntries(a: BrowserActions, entries: BrowserEntry[], bucket: string, hasClipboard: boolean): MenuEntry[] {
  const keys = itemShortcuts();
  const single = entries.length === 1 ? entries[0] : undefined;
  const out: MenuEntry[] = [];
  if (single)
    out.push({
      label: single.isFolder ? "Open" : "Preview",
      icon: single.isFolder ? FolderOpen : Eye,
      shortcut: keys.open,
      onSelect: () => a.openEntry(single),
    });
  if (single && !single.isFolder)
    out.push({ label: "Open with default app", icon: SquareArrowOutUpRight, onSelect: () => void a.openWithDefaultApp(single) });
  out.push(
    { label: "Download", icon: Download, onSelect: () => void a.download(entries) },
    { label: "Download to…", icon: Download, onSelect: () => void a.downloadTo(entries) },
    { kind: "separator" },
    { label: "Rename…", icon: Pencil, shortcut: keys.rename, disabled: !single, onSelect: () => a.rename(single) },
    { label: "Copy to…", onSelect: () => a.copyOrMove("copy", entries) },
    { label: "Move to…", onSelect: () => a.copyOrMove("move", entries) },
    { kind: "separator" },
    { label: "Cut", icon: Scissors, shortcut: "Mod+X", onSelect: () => a.clipboardCopy("cut") },
    { label: "Copy", icon: Copy, shortcut: "Mod+C", onSelect: () => a.clipboardCopy("copy") },
  );
  if (hasClipboard) out.push({ label: "Paste", icon: ClipboardPaste, shortcut: "Mod+V", onSelect: () => void a.paste() });
  out.push(
    { kind: "separator" },
    { label: "Share link…", icon: Link, disabled: !single || single.isFolder, onSelect: () => a.share(single) },
    {
      label: entries.length === 1 ? "Copy S3 URI" : "Copy S3 URIs",
      onSelect: () => void a.copyText(entries.map((e) => s3Uri(bucket, e.key)).join("\n"), "S3 URI"),
    },
    { label: "Copy key", disabled: !single, onSelect: () => single && void a.copyText(single.key, "Key") },
    { label: "Properties", icon: Info, shortcut: "Mod+I", onSelect: a.properties },
    { kind: "separator" },
    {
      label: entries.some((e) => e.isFolder) ? "Delete (including folder contents)…" : "Delete…",
      icon: Trash2,
      shortcut: keys.delete,
      destructive: true,
      onSelect: () => a.remove(entries),
    },
  );
  return out;
}

export function folderMenuEntries(a: BrowserActions, hasClipboard: boolean): MenuEntry[] {
  return [
    { label: "New folder…", icon: FolderPlus, shortcut: "Mod+Shift+N", onSelect: a.newFolder },
    { label: "Upload files…", icon: Upload, shortcut: "Mod+U", onSelect: () => void a.uploadFiles() },
    { label: "Upload folder…", icon: Upload, shortcut: "Mod+Shift+U", onSelect: () => void a.uploadFolders() },
    ...(hasClipboard ? [{ label: "Paste", icon: ClipboardPaste, shortcut: "Mod+V", onSelect: () => void a.paste() }] : []),
    { kind: "separator" },
    { label: "Refresh", icon: RefreshCw, shortcut: "Mod+R", onSelect: a.refresh },
  ];
}
