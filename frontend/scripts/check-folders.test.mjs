import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { breach, checkFolders, importsOf } from "./check-folders.mjs";

const src = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "src");

describe("folder rule", () => {
  it("no import of the page's sources crosses folders against it", () => {
    expect(checkFolders(src)).toEqual([]);
  });

  // The importing file (relative to src/), the folder it imports, and whether that breaks the rule.
  it.each([
    ["lib/format.ts", "lib", false],
    ["state/queries.ts", "lib", false],
    ["components/ProfileBadge.tsx", "state", false],
    ["state/queries.ts", "preview", true],
    ["components/X.tsx", "app", true],
    ["lib/api.test.ts", "browser", true],
    ["app/App.tsx", "transfers", false],
    ["transfers/TransferPanel.tsx", "components", false],
    ["transfers/TransferPanel.tsx", "sidebar", true],
    ["settings/pages.tsx", "connections", true],
    ["search/SearchResults.tsx", "browser", false],
    ["browser/ObjectList.tsx", "search", true],
    ["properties/PropertiesPanel.tsx", "preview", false],
    ["properties/PropertiesPanel.tsx", "browser", true],
    ["dialogs/DeleteDialog.tsx", "app", true],
    ["dialogs/dialogs.test.tsx", "app", false],
    ["browser/list.bench.ts", "sidebar", false],
    ["main.tsx", "app", false],
  ])("%s importing %s/: breach %s", (file, to, broken) => {
    expect(breach(file, to) !== null).toBe(broken);
  });

  it("reads static, dynamic, side-effect and mocked imports, and only relative ones", () => {
    const text = [
      'import { a } from "../lib/a";',
      'import type { B } from "./b";',
      'import "../index.css";',
      'const c = () => import("../preview/c");',
      'vi.mock("../state/d", () => ({}));',
      'import { e } from "react";',
    ].join("\n");
    expect(importsOf(text)).toEqual(["../lib/a", "./b", "../index.css", "../preview/c", "../state/d"]);
  });
});
