import { describe, expect, it } from "vitest";
import {
  baseName,
  breadcrumbSegments,
  countLabel,
  displayName,
  extensionOf,
  formatBytes,
  formatDuration,
  formatSpeed,
  formatWhen,
  nameAt,
  parentPrefix,
  percentOf,
  showInvisible,
  shownName,
  withTrailingSlash,
} from "./format";
import { validateBucketName, validateObjectName } from "./validate";
import { fileKind, imageMimeType, kindLabel, looksBinary, previewKind } from "./fileKinds";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [345.46084607863787, "345 B"],
    [2.2346357976764106, "2 B"],
    [0.4, "0 B"],
    [1023.4, "1023 B"],
    [1023.5, "1 KB"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1_048_575, "1024 KB"],
    [150 * 1024, "150 KB"],
    [5 * 1024 ** 3, "5 GB"],
    [2048 * 1024 ** 5, "2048 PB"],
    [-1, "—"],
    [NaN, "—"],
    [Infinity, "—"],
    [null, "—"],
  ])("%s -> %s", (n, text) => expect(formatBytes(n as number)).toBe(text));

  it("honours the number of decimals", () => expect(formatBytes(1024 * 1.256, 2)).toBe("1.26 KB"));
});

describe("speeds, durations, percentages", () => {
  it.each([
    [formatSpeed(0.5), "—"],
    [formatSpeed(0), "—"],
    [formatSpeed(2048), "2 KB/s"],
    [formatSpeed(1), "1 B/s"],
    [formatSpeed(345.46084607863787), "345 B/s"],
    [formatSpeed(2.2346357976764106), "2 B/s"],
    [formatSpeed(1023.7), "1 KB/s"],
    [formatDuration(45), "45s"],
    [formatDuration(59.6), "1m 0s"],
    [formatDuration(303), "5m 3s"],
    [formatDuration(3600), "1h 0m"],
    [formatDuration(2 * 3600 + 15 * 60), "2h 15m"],
    [formatDuration(172_800), "2d 0h"],
    [formatDuration(-1), "—"],
    [formatDuration(undefined), "—"],
    [percentOf(5, 0), 0],
    [percentOf(5, 10), 50],
    [percentOf(15, 10), 100],
  ])("%s is %s", (got, want) => expect(got).toBe(want));
});

describe("formatWhen", () => {
  const now = new Date(2026, 5, 10, 15, 0);
  it.each([
    [new Date(2026, 5, 10, 0, 0), /^Today at /],
    [new Date(2026, 5, 10, 23, 59), /^Today at /],
    [new Date(2026, 5, 9, 23, 59), /^Yesterday at /],
    [new Date(2026, 5, 9, 0, 0), /^Yesterday at /],
  ])("%s", (d, re) => expect(formatWhen(d.toISOString(), now)).toMatch(re));

  it.each([new Date(2026, 5, 8, 23, 59), new Date(2026, 5, 11, 0, 0)])("%s reads as a date", (d) => {
    const text = formatWhen(d.toISOString(), now);
    expect(text).not.toMatch(/Today|Yesterday/);
    expect(text).toMatch(/2026/);
  });

  it.each(["", "not a date"])("%j is missing", (t) => expect(formatWhen(t, now)).toBe("—"));
});

describe("countLabel", () => {
  it.each([
    [1, "file", undefined, "1 file"],
    [2, "file", undefined, "2 files"],
    [0, "entry", "entries", "0 entries"],
    [1234, "file", undefined, `${(1234).toLocaleString()} files`],
  ])("%s %s", (n, s, p, want) => expect(countLabel(n, s, p)).toBe(want));
});

describe("key functions", () => {
  it.each([
    [parentPrefix("a/b/c.txt"), "a/b/"],
    [parentPrefix("a/b/"), "a/"],
    [parentPrefix("top.txt"), ""],
    [parentPrefix("a//"), "a/"],
    [baseName("a/b/"), "b"],
    [baseName("a/b/c.txt"), "c.txt"],
    [displayName("a//"), "(empty name)"],
    [extensionOf(".gitignore"), ""],
    [extensionOf("archive.tar.gz"), "gz"],
    [extensionOf("Photo.JPG"), "jpg"],
    [extensionOf("dir.v2/file"), ""],
    [withTrailingSlash(""), ""],
    [withTrailingSlash("a"), "a/"],
    [withTrailingSlash("a/"), "a/"],
  ])("%j is %j", (got, want) => expect(got).toBe(want));

  it.each([
    ["", []],
    ["a", [{ label: "a", prefix: "a/" }]],
    [
      "a//b/",
      [
        { label: "a", prefix: "a/" },
        { label: "(empty)", prefix: "a//" },
        { label: "b", prefix: "a//b/" },
      ],
    ],
  ])("breadcrumbSegments(%j)", (p, want) => expect(breadcrumbSegments(p)).toEqual(want));
});

describe("names with characters that draw nothing", () => {
  it.each([
    ["a bidirectional override", "docs/\u202Efdp.troper", "\u27e8U+202E\u27e9fdp.troper"],
    ["a zero-width space", "report\u200B.pdf", "report\u27e8U+200B\u27e9.pdf"],
    ["a byte order mark and a word joiner", "\uFEFFreport\u2060.pdf", "\u27e8U+FEFF\u27e9report\u27e8U+2060\u27e9.pdf"],
    ["a right-to-left isolate", "report\u2067.pdf", "report\u27e8U+2067\u27e9.pdf"],
    ["a soft hyphen and a variation selector", "re\u00ADport\uFE0F.pdf", "re\u27e8U+00AD\u27e9port\u27e8U+FE0F\u27e9.pdf"],
    ["a Hangul filler", "\u3164.pdf", "\u27e8U+3164\u27e9.pdf"],
    ["a tab, a newline and a C1 control", "a\tb\nc\u0085.txt", "a\u27e8U+0009\u27e9b\u27e8U+000A\u27e9c\u27e8U+0085\u27e9.txt"],
    ["a line separator", "a\u2028b", "a\u27e8U+2028\u27e9b"],
    ["a tag character beyond the first plane", "a\u{E0041}b", "a\u27e8U+E0041\u27e9b"],
  ])("%s is shown by its code point", (_what, key, shown) => expect(shownName(key)).toBe(shown));

  it.each([
    ["plain text", "report.pdf"],
    ["accents, combined and precomposed", "re\u0301sume\u0301 é.txt"],
    ["other scripts", "отчёт 報告 تقرير.pdf"],
    ["spaces of every kind", "a b\u00A0c\u3000d"],
  ])("%s is shown as it is", (_what, name) => expect(showInvisible(name)).toBe(name));

  // [key, prefix it is listed at, name shown]
  it.each([
    ["docs/a.txt", "docs/", "a.txt"],
    ["docs/img/", "docs/", "img"],
    ["../../.bashrc", "", "../../.bashrc"],
    ["docs/x/../y.txt", "docs/", "x/../y.txt"],
    ["a//", "a/", "(empty name)"],
    ["other/b.txt", "docs/", "other/b.txt"],
  ])("%j listed at %j is named %j", (key, prefix, name) => expect(nameAt(key, prefix)).toBe(name));

  it("keys that read alike are told apart", () => {
    const keys = ["report.pdf", "report\u200B.pdf", "\u202Efdp.troper", "report.pdf\u200E"];
    expect(new Set(keys.map(shownName)).size).toBe(4);
  });
});

describe("validateObjectName", () => {
  it.each([
    ["   ", "Enter a name."],
    [" /", "Names cannot contain \"/\"."],
    ["a\tb", "Names cannot contain control characters."],
    ["a\u007f", "Names cannot contain control characters."],
    ["x".repeat(1025), "The name is too long."],
    ["é".repeat(513), "The name is too long."],
    ["é".repeat(512), undefined],
    [" report 2024.txt ", undefined],
  ])("%j", (name, want) => expect(validateObjectName(name)).toBe(want));
});

describe("validateBucketName", () => {
  it.each([
    ["ab", "Bucket names must be 3\u201363 characters long."],
    ["a".repeat(64), "Bucket names must be 3\u201363 characters long."],
    ["My-Bucket", "Use only lowercase letters, digits, dots and hyphens."],
    ["my_bucket", "Use only lowercase letters, digits, dots and hyphens."],
    ["-abc", "Start and end with a letter or digit."],
    ["abc.", "Start and end with a letter or digit."],
    ["a..b", "Bucket names cannot contain two adjacent dots."],
    ["192.168.1.1", "Bucket names cannot look like an IP address."],
    ["my.bucket-01", undefined],
    ["1.2.3", undefined],
  ])("%j", (name, want) => expect(validateBucketName(name)).toBe(want));
});

describe("file kinds", () => {
  it.each([
    ["photos/", "folder", "Folder"],
    ["photo.png", "image", "PNG image"],
    ["report.pdf", "pdf", "PDF document"],
    ["REPORT.PDF", "pdf", "PDF document"],
    ["data.json", "data", "JSON file"],
    ["main.rs", "code", "RS file"],
    ["README", "binary", "File"],
    ["blob.bin", "binary", "BIN file"],
    ["deck.KEY", "presentation", "KEY presentation"],
  ])("%s", (key, kind, label) => {
    expect(fileKind(key)).toBe(kind);
    expect(kindLabel(key)).toBe(label);
  });

  it.each([
    ["x/", "image/png", "none"],
    ["notes.heic", "image/heic", "image"],
    ["notes.heic", null, "none"],
    ["photo.jpg", null, "image"],
    ["blob.bin", "image/png", "none"],
    ["blob.bin", "application/json", "text"],
    ["feed", "application/rss+xml", "text"],
    ["data.json", null, "text"],
    ["doc", "application/pdf", "pdf"],
    ["song.mp3", "audio/mpeg", "none"],
    // An SVG is drawn as a picture (by the decoder process, like every image); a key of no
    // known kind goes by its content type, which names XML.
    ["icon.svg", null, "image"],
    ["icon.SVG", "image/svg+xml", "image"],
    ["logo", "image/svg+xml", "text"],
  ])("previewKind(%s, %s) is %s", (key, type, want) => expect(previewKind(key, type)).toBe(want));

  it.each([
    ["a.jpg", "image/jpeg"],
    ["a.JPEG", "image/jpeg"],
    ["a.svg", "image/svg+xml"],
    ["a.ico", "image/x-icon"],
    ["a.webp", "image/webp"],
    ["a", "image/png"],
  ])("imageMimeType(%s)", (k, t) => expect(imageMimeType(k)).toBe(t));

  it("looks only at the first 4096 bytes for a zero", () => {
    const late = new Uint8Array(5000).fill(65);
    late[4096] = 0;
    expect(looksBinary(late)).toBe(false);
    late[4095] = 0;
    expect(looksBinary(late.buffer)).toBe(true);
  });
});
