import { CloudOff, Lock, SearchX } from "lucide-react";
import type { ReactNode } from "react";
import { EmptyState } from "../components/EmptyState";
import { toAppError } from "../lib/bridge";
import { errorView } from "./entries";

const ICONS = { lock: Lock, "search-x": SearchX, "cloud-off": CloudOff };

export function ErrorFace({ error, title, children }: { error: unknown; title?: string; children?: ReactNode }) {
  const v = errorView(toAppError(error));
  return (
    <EmptyState icon={ICONS[v.icon]} tone="error" title={title ?? v.title} description={v.description}>
      {children}
    </EmptyState>
  );
}
