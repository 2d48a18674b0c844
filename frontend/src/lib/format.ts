// Texts for sizes, speeds, durations, dates and counts; object keys as folder paths.

export const MISSING = "—";
const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];

export function formatBytes(bytes: number | null | undefined, decimals = 1): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return MISSING;
  // Below 1 KB in whole bytes: speeds and averages arrive as fractions. A value that rounds up to
  // 1024 reads as 1 KB.
  if (Math.round(bytes) < 1024) return `${Math.round(bytes)} B`;
  let value = Math.max(bytes, 1024);
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  let text = value >= 100 ? String(Math.round(value)) : value.toFixed(decimals);
  text = text.replace(/\.0+$/, "");
  return `${text} ${UNITS[unit]}`;
}

export function formatSpeed(bps: number | null | undefined): string {
  if (typeof bps !== "number" || !Number.isFinite(bps) || bps < 1) return MISSING;
  return `${formatBytes(bps)}/s`;
}

export function formatDuration(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return MISSING;
  const s = Math.round(seconds);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  if (s < 48 * 3600) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 86400)}d ${Math.floor((s % 86400) / 3600)}h`;
}

function parse(text: string | null | undefined): Date | null {
  if (!text) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

const DAY_MS = 86_400_000;
const shortTime = new Intl.DateTimeFormat(undefined, { timeStyle: "short" });
const mediumDateShortTime = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
const fullDateTime = new Intl.DateTimeFormat(undefined, { dateStyle: "full", timeStyle: "long" });

export function formatWhen(text: string | null | undefined, now: Date = new Date()): string {
  const d = parse(text);
  if (!d) return MISSING;
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const t = d.getTime();
  if (t >= midnight && t < midnight + DAY_MS) return `Today at ${shortTime.format(d)}`;
  if (t >= midnight - DAY_MS && t < midnight) return `Yesterday at ${shortTime.format(d)}`;
  return mediumDateShortTime.format(d);
}

export function formatDateTime(text: string | null | undefined): string {
  const d = parse(text);
  return d ? fullDateTime.format(d) : MISSING;
}

const grouping = new Intl.NumberFormat();

// A count with the locale's digit grouping ("12,345").
export const formatCount = (n: number) => grouping.format(n);

export function countLabel(n: number, singular: string, plural = `${singular}s`): string {
  return `${formatCount(n)} ${n === 1 ? singular : plural}`;
}

export function percentOf(done: number, total: number | null | undefined): number {
  if (!total) return 0;
  return Math.min(100, Math.max(0, (done / total) * 100));
}

export const isFolderKey = (key: string) => key.endsWith("/");

export const withTrailingSlash = (prefix: string) => (prefix === "" || prefix.endsWith("/") ? prefix : `${prefix}/`);

const dropSlash = (key: string) => (key.endsWith("/") ? key.slice(0, -1) : key);

export function parentPrefix(key: string): string {
  const k = dropSlash(key);
  const i = k.lastIndexOf("/");
  return i < 0 ? "" : k.slice(0, i + 1);
}

export function baseName(key: string): string {
  const k = dropSlash(key);
  return k.slice(k.lastIndexOf("/") + 1);
}

export const displayName = (key: string) => baseName(key) || "(empty name)";

// Characters that draw nothing or reorder the text around them: controls, format characters
// (bidirectional overrides and isolates, zero-width spaces and joiners, the byte order mark), the
// other default-ignorable ones (variation selectors, fillers) and the line and paragraph
// separators. In a name they make different keys read alike, so they are shown by code point.
const INVISIBLE = /[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}\u2028\u2029]/gu;

// The text with each such character written as its code point, e.g. "report\u200b.pdf" as
// "report⟨U+200B⟩.pdf". Only for showing a name: the key itself is kept as it is.
export const showInvisible = (text: string) =>
  text.replace(INVISIBLE, (c) => `\u27e8U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}\u27e9`);

// The last level of a key as a listing, a dialog or a tooltip shows it.
export const shownName = (key: string) => showInvisible(displayName(key));

// The name of an entry listed at `prefix`: the key after the prefix, a folder's without its final
// "/". A key that holds "/" below the prefix (a listing that kept "../../.bashrc" whole) is named
// whole, never by its last level, which would make it read as another key.
export function nameAt(key: string, prefix: string): string {
  return dropSlash(key.startsWith(prefix) ? key.slice(prefix.length) : key) || "(empty name)";
}

export const shownNameAt = (key: string, prefix: string) => showInvisible(nameAt(key, prefix));

export function extensionOf(key: string): string {
  const name = baseName(key);
  const i = name.lastIndexOf(".");
  return i <= 0 ? "" : name.slice(i + 1).toLowerCase();
}

export interface BreadcrumbSegment {
  label: string;
  prefix: string;
}

export function breadcrumbSegments(prefix: string): BreadcrumbSegment[] {
  const p = withTrailingSlash(prefix);
  if (!p) return [];
  const out: BreadcrumbSegment[] = [];
  let acc = "";
  for (const piece of p.slice(0, -1).split("/")) {
    acc += `${piece}/`;
    out.push({ label: piece || "(empty)", prefix: acc });
  }
  return out;
}

// What a digits-only field keeps of a typed text.
export const digitsOnly = (text: string) => text.replace(/\D/g, "");
