import { Calculator, LoaderCircle } from "lucide-react";
import { useRef, useState } from "react";
import { Button } from "../components/ui/button";
import { api } from "../lib/api";
import { formatBytes, formatCount } from "../lib/format";
import { toastError } from "../lib/toast";
import type { PrefixSummary } from "../lib/types";
import { useNavigationStore } from "../state/navigation";
import { PropertyRow } from "./PropertyRow";

// The size of a folder, counted on request; a result always belongs to the prefix shown.
export function FolderSize({ prefix }: { prefix: string }) {
  const { profileId, bucket } = useNavigationStore((s) => s.location);
  const [result, setResult] = useState<PrefixSummary | null>(null);
  const [busyFor, setBusyFor] = useState<string | null>(null);
  const shown = useRef(prefix);
  shown.current = prefix;
  const place = `${profileId}\u0000${bucket}\u0000${prefix}`;

  const count = async () => {
    if (!profileId || !bucket) return;
    setBusyFor(place);
    try {
      const answer = await api.summarizePrefixes(profileId, bucket, [prefix], crypto.randomUUID());
      if (shown.current === prefix && answer[0]) setResult({ ...answer[0], prefix: place });
    } catch (e) {
      toastError(e, "Could not calculate the folder size");
    } finally {
      setBusyFor((b) => (b === place ? null : b));
    }
  };

  if (result && result.prefix === place)
    return (
      <>
        <PropertyRow label="Objects" value={`${formatCount(result.objects)}${result.truncated ? "+" : ""}`} />
        <PropertyRow label="Total size" value={`${formatBytes(result.bytes)}${result.truncated ? "+ (stopped counting at 100,000 objects)" : ""}`} />
      </>
    );
  const busy = busyFor === place;
  return (
    <Button variant="outline" size="xs" className="mt-2" disabled={busy} onClick={() => void count()}>
      {busy ? <LoaderCircle className="animate-spin" /> : <Calculator />}
      Calculate size
    </Button>
  );
}
