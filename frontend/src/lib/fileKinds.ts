// Classification of object keys into file kinds: icon, "Kind" text and preview mode.
import { extensionOf, isFolderKey } from "./format";

export type FileKind =
  | "folder"
  | "image"
  | "video"
  | "audio"
  | "pdf"
  | "archive"
  | "code"
  | "text"
  | "data"
  | "spreadsheet"
  | "document"
  | "presentation"
  | "font"
  | "binary";

const EXTENSIONS: Record<Exclude<FileKind, "folder" | "binary">, string> = {
  image: "png jpg jpeg gif webp bmp ico svg avif heic heif tif tiff",
  video: "mp4 mov m4v webm mkv avi wmv flv mpeg mpg",
  audio: "mp3 wav flac aac ogg m4a opus aiff",
  pdf: "pdf",
  archive: "zip tar gz tgz bz2 xz zst 7z rar jar war dmg iso",
  code: "js mjs cjs ts tsx jsx py rb go rs java kt swift c h cc cpp hpp cs php sh bash zsh fish ps1 sql html htm css scss less vue svelte lua pl r scala dart ex exs erl hs ml tf hcl dockerfile makefile gradle",
  text: "txt md markdown rst log ini cfg conf env properties gitignore editorconfig",
  data: "json jsonl ndjson yaml yml toml xml csv tsv parquet avro orc proto",
  spreadsheet: "xls xlsx ods numbers",
  document: "doc docx odt rtf pages",
  presentation: "ppt pptx odp key",
  font: "ttf otf woff woff2",
};

const BY_EXTENSION = new Map<string, FileKind>();
for (const [kind, list] of Object.entries(EXTENSIONS)) {
  for (const ext of list.split(" ")) BY_EXTENSION.set(ext, kind as FileKind);
}

const KIND_NAMES: Partial<Record<FileKind, string>> = {
  image: "Image",
  video: "Video",
  audio: "Audio",
  pdf: "PDF document",
  archive: "Archive",
  spreadsheet: "Spreadsheet",
  document: "Document",
  presentation: "Presentation",
  font: "Font",
};

export const PREVIEW_TEXT_BYTES = 262_144;
export const PREVIEW_MAX_BYTES = 26_214_400;
const PREVIEW_IMAGE_EXTENSIONS = new Set("png jpg jpeg gif webp bmp ico avif svg".split(" "));
const BINARY_PROBE_BYTES = 4096;

export function fileKind(key: string): FileKind {
  if (isFolderKey(key)) return "folder";
  return BY_EXTENSION.get(extensionOf(key)) ?? "binary";
}

export function kindLabel(key: string): string {
  if (isFolderKey(key)) return "Folder";
  const ext = extensionOf(key);
  if (!ext) return "File";
  const name = KIND_NAMES[fileKind(key)];
  if (!name) return `${ext.toUpperCase()} file`;
  // A kind name that already starts with the extension ("PDF document") is not prefixed again.
  if (name.toLowerCase().startsWith(`${ext} `)) return name;
  return `${ext.toUpperCase()} ${name.toLowerCase()}`;
}

export type PreviewKind = "image" | "pdf" | "text" | "none";

export function previewKind(key: string, contentType?: string | null): PreviewKind {
  if (isFolderKey(key)) return "none";
  const kind = fileKind(key);
  const type = (contentType ?? "").toLowerCase();
  if (PREVIEW_IMAGE_EXTENSIONS.has(extensionOf(key)) || (type.startsWith("image/") && kind !== "binary")) return "image";
  if (kind === "pdf" || type === "application/pdf") return "pdf";
  if (kind === "text" || kind === "code" || kind === "data" || type.startsWith("text/") || type.includes("json") || type.includes("xml"))
    return "text";
  return "none";
}

export function imageMimeType(key: string): string {
  const ext = extensionOf(key);
  if (ext === "jpg" || ext === "jpeg") return "image/jpeg";
  if (ext === "svg") return "image/svg+xml";
  if (ext === "ico") return "image/x-icon";
  return ext ? `image/${ext}` : "image/png";
}

export const textPreviewLabel = (key: string) => extensionOf(key).toUpperCase() || "Text";

export function looksBinary(bytes: Uint8Array | ArrayBuffer): boolean {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const n = Math.min(view.length, BINARY_PROBE_BYTES);
  for (let i = 0; i < n; i++) if (view[i] === 0) return true;
  return false;
}
