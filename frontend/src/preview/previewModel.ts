import { formatBytes } from "../lib/format";
import { PREVIEW_MAX_BYTES, PREVIEW_TEXT_BYTES, looksBinary, previewKind, type PreviewKind } from "../lib/fileKinds";
import type { ObjectDetails } from "../lib/types";
import { indentJson, layoutBlocks, type TextLayout } from "./textLayout";

export interface PreviewPlan {
  kind: PreviewKind;
  tooLarge: boolean;
  archived: boolean;
  maxBytes: number;
  fetch: boolean;
}

export function isArchived(d: Pick<ObjectDetails, "storageClass" | "restore">): boolean {
  const cls = d.storageClass ?? "";
  const inArchive = cls.includes("GLACIER") || cls.includes("DEEP_ARCHIVE");
  return inArchive && !(d.restore ?? "").includes('ongoing-request="false"');
}

export function previewPlan(d: ObjectDetails): PreviewPlan {
  const kind = previewKind(d.key, d.contentType);
  const tooLarge = (kind === "image" || kind === "pdf") && d.size > PREVIEW_MAX_BYTES;
  const maxBytes = kind === "text" ? PREVIEW_TEXT_BYTES : PREVIEW_MAX_BYTES;
  const archived = isArchived(d);
  return { kind, tooLarge, archived, maxBytes, fetch: kind !== "none" && !tooLarge && !archived && d.size > 0 };
}

export type TextPreview = { binary: true } | { binary: false; text: string; truncatedNote: string | null };
export type TextDetails = Pick<ObjectDetails, "key" | "size" | "contentType">;

// The byte order a UTF-16 text names with its byte-order mark; null for any other text.
function utf16Order(view: Uint8Array): "utf-16le" | "utf-16be" | null {
  if (view.length < 2) return null;
  if (view[0] === 0xff && view[1] === 0xfe) return "utf-16le";
  if (view[0] === 0xfe && view[1] === 0xff) return "utf-16be";
  return null;
}

// The text of a preview's bytes, or null for bytes that look binary. A text with a UTF-16
// byte-order mark is decoded as UTF-16 (its zero bytes are half of its characters), an odd last
// byte (a character the range cut) dropped; any other as UTF-8, bad sequences replaced.
function decodeText(view: Uint8Array): string | null {
  const utf16 = utf16Order(view);
  if (utf16) {
    const text = new TextDecoder(utf16).decode(view.subarray(0, view.length - (view.length % 2)));
    return text.includes("\u0000") ? null : text;
  }
  return looksBinary(view) ? null : new TextDecoder("utf-8", { fatal: false }).decode(view);
}

// The text block of a text preview: decoded as its byte-order mark says (UTF-8 without one), JSON
// re-indented only when the whole object arrived and re-indenting stays within its bounds.
export function textPreview(bytes: ArrayBuffer, d: TextDetails): TextPreview {
  const view = new Uint8Array(bytes);
  const decoded = decodeText(view);
  if (decoded === null) return { binary: true };
  let text = decoded;
  const whole = d.size <= view.length;
  const json = d.key.toLowerCase().endsWith(".json") || (d.contentType ?? "").toLowerCase().includes("json");
  if (whole && json) {
    try {
      text = indentJson(JSON.parse(text)) ?? text;
    } catch {
      // shown as fetched
    }
  }
  return { binary: false, text, truncatedNote: whole ? null : `First ${formatBytes(view.length)} of ${formatBytes(d.size)}` };
}

// A text preview as it is laid out: its blocks instead of one text.
export type PreparedText = { binary: true } | ({ binary: false; truncatedNote: string | null } & TextLayout);

export function prepareText(bytes: ArrayBuffer, d: TextDetails): PreparedText {
  const t = textPreview(bytes, d);
  return t.binary ? t : { binary: false, truncatedNote: t.truncatedNote, ...layoutBlocks(t.text) };
}
