import {
  File,
  FileArchive,
  FileBraces,
  FileCode,
  FileHeadphone,
  FileImage,
  FilePlay,
  FileSpreadsheet,
  FileText,
  FileType,
  Folder,
  Presentation,
  type LucideIcon,
} from "lucide-react";
import { fileKind, type FileKind } from "../lib/fileKinds";
import { cn } from "../lib/utils";

const ICONS: Record<FileKind, [LucideIcon, string]> = {
  folder: [Folder, "text-sky-500 fill-sky-500/20"],
  image: [FileImage, "text-violet-500"],
  video: [FilePlay, "text-pink-500"],
  audio: [FileHeadphone, "text-orange-500"],
  pdf: [FileText, "text-red-500"],
  archive: [FileArchive, "text-amber-600"],
  code: [FileCode, "text-emerald-600"],
  text: [FileText, "text-slate-500"],
  data: [FileBraces, "text-teal-600"],
  spreadsheet: [FileSpreadsheet, "text-green-600"],
  document: [FileText, "text-blue-600"],
  presentation: [Presentation, "text-orange-600"],
  font: [FileType, "text-fuchsia-600"],
  binary: [File, "text-muted-foreground"],
};

export function FileIcon({ name, className }: { name: string; className?: string }) {
  const [Icon, tint] = ICONS[fileKind(name)];
  return <Icon aria-hidden className={cn("size-[16px] shrink-0", tint, className)} strokeWidth={1.75} />;
}
