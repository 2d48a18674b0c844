import type { MetadataUpdate, ObjectDetails } from "../lib/types";

export interface MetadataForm {
  contentType: string;
  cacheControl: string;
  contentDisposition: string;
  contentEncoding: string;
  contentLanguage: string;
  pairs: { key: string; value: string }[];
}

export function metadataForm(d: ObjectDetails): MetadataForm {
  return {
    contentType: d.contentType ?? "",
    cacheControl: d.cacheControl ?? "",
    contentDisposition: d.contentDisposition ?? "",
    contentEncoding: d.contentEncoding ?? "",
    contentLanguage: d.contentLanguage ?? "",
    pairs: Object.entries(d.metadata ?? {}).map(([key, value]) => ({ key, value })),
  };
}

// A cleared header becomes null; pairs with a blank key are dropped, keys are trimmed and
// lower-cased, and a later pair wins over an earlier one with the same key.
export function metadataUpdate(f: MetadataForm): MetadataUpdate {
  const metadata: Record<string, string> = {};
  for (const { key, value } of f.pairs) {
    const k = key.trim().toLowerCase();
    if (k) metadata[k] = value;
  }
  const header = (v: string) => (v.trim() === "" ? null : v);
  return {
    contentType: header(f.contentType),
    cacheControl: header(f.cacheControl),
    contentDisposition: header(f.contentDisposition),
    contentEncoding: header(f.contentEncoding),
    contentLanguage: header(f.contentLanguage),
    metadata,
  };
}
