// Reads the relative imports of src/ and fails on one that crosses folders against this rule:
//
// - Shared folders (lib/ plain modules, components/ components, state/ stores and data hooks,
//   test/ test fixtures) import only shared folders, never a feature or app/.
// - app/ composes the page: it imports any folder, and no other folder's code imports it.
// - Every other folder is a feature. A feature imports shared folders and, of the other features,
//   only those it builds on (BUILDS_ON): the object browser (browser/) owns the entries, their
//   rows, menus and actions that the views over the same objects act on, and the properties panel
//   shows the preview. Anything else two features need lives in a shared folder.
// - Tests and benchmarks (*.test.*, *.bench.*) of a feature or of app/ may import any folder: they
//   render the page's pieces together. Those of a shared folder keep to the shared rule.
//
// Usage: node scripts/check-folders.mjs [src-dir]; prints each import that breaks the rule.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const SHARED = new Set(["lib", "components", "state", "test"]);
export const APP = "app";
export const BUILDS_ON = {
  preview: ["browser"],
  properties: ["preview"],
  dialogs: ["browser"],
  search: ["browser"],
  toolbar: ["browser"],
};

const SPECIFIER = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+|\bvi\.mock\(\s*)"(\.{1,2}\/[^"]+)"/g;

// The relative import specifiers of a module's text.
export function importsOf(text) {
  return [...text.matchAll(SPECIFIER)].map((m) => m[1]);
}

// Why importing folder `to` from the file `file` (relative to src/) breaks the rule, or null.
export function breach(file, to) {
  const parts = file.split("/");
  const from = parts.length > 1 ? parts[0] : "";
  if (!to || to === from || from === "") return null;
  const isTest = /\.(test|bench)\.[cm]?[jt]sx?$/.test(file);
  if (SHARED.has(from)) return SHARED.has(to) ? null : `shared ${from}/ imports ${to}/`;
  if (isTest) return null;
  if (to === APP) return `${from}/ imports app/`;
  if (SHARED.has(to) || from === APP) return null;
  if (BUILDS_ON[from]?.includes(to)) return null;
  return `feature ${from}/ imports feature ${to}/`;
}

function sources(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.(ts|tsx|js|jsx|mjs)$/.test(e.name) ? [p] : [];
  });
}

// Every breach under `src`, as "file: specifier (why)".
export function checkFolders(src) {
  const out = [];
  for (const abs of sources(src)) {
    const file = path.relative(src, abs).split(path.sep).join("/");
    for (const spec of importsOf(fs.readFileSync(abs, "utf8"))) {
      const target = path.relative(src, path.resolve(path.dirname(abs), spec)).split(path.sep);
      if (target[0] === "..") continue;
      const to = target.length > 1 ? target[0] : "";
      const why = breach(file, to);
      if (why) out.push(`${file}: ${spec} (${why})`);
    }
  }
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const src = path.resolve(process.argv[2] ?? path.join(here, "..", "src"));
  const found = checkFolders(src);
  for (const f of found) console.error(f);
  if (found.length) {
    console.error(`${found.length} import(s) cross folders against the rule in scripts/check-folders.mjs`);
    process.exit(1);
  }
}
