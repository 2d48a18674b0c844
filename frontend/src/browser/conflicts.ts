// The questions asked before an upload or a download meets existing objects or files.
import { displayName } from "../lib/format";
import type { PromptOption } from "../state/ui";

const quoted = (names: string[]) => names.slice(0, 3).map((n) => `\u201c${n}\u201d`).join(", ");
const more = (n: number) => (n > 3 ? ` and ${n - 3} more` : "");
const exist = (n: number) => (n === 1 ? "exists" : "exist");
const lastSegment = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;

export interface ConflictQuestion {
  title: string;
  description: string;
  options: PromptOption[];
}

export function remoteConflictQuestion(conflicts: string[]): ConflictQuestion {
  const n = conflicts.length;
  return {
    title: n === 1 ? "Replace existing item?" : `Replace ${n} existing items?`,
    description: `${quoted(conflicts.map(lastSegment))}${more(n)} already ${exist(n)} in this location. Folders are merged; for files inside them the same choice applies.`,
    options: [
      { value: "skip", label: "Skip existing", variant: "secondary" },
      { value: "overwrite", label: "Replace", variant: "destructive" },
    ],
  };
}

export function localConflictQuestion(conflicts: string[], folder: string): ConflictQuestion {
  const n = conflicts.length;
  return {
    title: n === 1 ? "An item with this name already exists" : `${n} items already exist`,
    description: `${quoted(conflicts.map(displayName))}${more(n)} already ${exist(n)} in ${folder}. Files are never overwritten unless you choose Replace.`,
    options: [
      { value: "skip", label: "Skip", variant: "secondary" },
      { value: "rename", label: "Keep both", variant: "secondary" },
      { value: "overwrite", label: "Replace", variant: "destructive" },
    ],
  };
}
