import { useQueryClient } from "@tanstack/react-query";
import { Database, ShieldAlert } from "lucide-react";
import { EmptyState } from "../components/EmptyState";
import { ContextMenuEntries } from "../components/MenuEntries";
import { Button } from "../components/ui/button";
import { ContextMenu, ContextMenuTrigger } from "../components/ui/menu";
import { Skeleton } from "../components/ui/skeleton";
import { toAppError } from "../lib/bridge";
import { formatWhen, MISSING } from "../lib/format";
import type { BucketEntry } from "../lib/types";
import { useNavigationStore } from "../state/navigation";
import { useBuckets, useProfile } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import { useUiStore } from "../state/ui";
import { ErrorFace } from "./ErrorFace";
import { useSettledFilter } from "./settledFilter";
import { defaultPlace } from "../lib/profiles";
import { useBrowserActions } from "./useBrowserActions";

const SIGN_IN_CODES = new Set(["invalid_credentials", "expired_credentials", "missing_credentials"]);

export function filterBuckets(buckets: BucketEntry[], filter: string): BucketEntry[] {
  const f = filter.trim().toLowerCase();
  return f ? buckets.filter((b) => b.name.toLowerCase().includes(f)) : buckets;
}

export function BucketList() {
  const profileId = useNavigationStore((s) => s.location.profileId);
  const navigate = useNavigationStore((s) => s.navigate);
  const profile = useProfile(profileId);
  const q = useBuckets(profileId);
  const filter = useSettledFilter();
  const openDialog = useUiStore((s) => s.openDialog);
  const qc = useQueryClient();
  const actions = useBrowserActions();
  if (!profile) return null;
  const open = (bucket: string) => navigate({ profileId: profile.id, bucket, prefix: "" });

  if (q.isPending)
    return (
      <div className="flex flex-col gap-2 p-4" aria-busy>
        {Array.from({ length: 8 }, (_, i) => (
          <Skeleton key={i} className="h-6" />
        ))}
      </div>
    );
  if (q.isError) {
    const e = toAppError(q.error);
    const signIn = SIGN_IN_CODES.has(e.code);
    return (
      <ErrorFace error={e} title={signIn ? "Can't sign in" : undefined}>
        <Button variant="outline" onClick={() => void q.refetch()}>
          Try again
        </Button>
        <Button variant="outline" onClick={() => openDialog({ type: "profile", profileId: profile.id })}>
          Edit connection
        </Button>
        {/* Signing in mends a sign-in failure, not an unreachable endpoint or a refusal. */}
        {signIn && profile.auth.type === "sso" && (
          <p className="w-full text-[13px] text-muted-foreground">
            For SSO profiles, run <code className="font-mono">aws sso login --profile {profile.auth.profileName}</code> in a
            terminal, then try again.
          </p>
        )}
      </ErrorFace>
    );
  }
  if (q.data.listDenied)
    return (
      <EmptyState
        icon={ShieldAlert}
        tone="warning"
        title="Bucket listing isn't permitted"
        description="These credentials can't list all buckets, which is common for policies scoped to specific buckets. Open a bucket by name instead."
      >
        <Button onClick={() => openDialog({ type: "open-bucket" })}>Open bucket…</Button>
        {profile.defaultBucket && (
          <Button
            variant="outline"
            onClick={() => navigate(defaultPlace(profile))}
          >
            Open {profile.defaultBucket}
          </Button>
        )}
      </EmptyState>
    );

  const rows = filterBuckets(q.data.buckets, filter);
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex items-center gap-2 px-4 py-3">
        <h2 className="text-[15px] font-semibold">Buckets</h2>
        <span className="text-muted-foreground">{q.data.buckets.length}</span>
        <div className="ml-auto flex gap-2">
          <Button variant="outline" size="sm" onClick={() => openDialog({ type: "open-bucket" })}>
            Open by name…
          </Button>
          <Button size="sm" onClick={() => openDialog({ type: "create-bucket" })}>
            Create bucket
          </Button>
        </div>
      </div>
      {rows.length === 0 ? (
        filter.trim() ? (
          <EmptyState icon={Database} title="No matching buckets" description={`No bucket name contains \u201c${filter.trim()}\u201d.`} />
        ) : (
          <EmptyState icon={Database} title="No buckets yet" description="Create a bucket to start storing objects.">
            <Button onClick={() => openDialog({ type: "create-bucket" })}>Create bucket</Button>
          </EmptyState>
        )
      ) : (
        <div role="grid" aria-label="Buckets" className="min-h-0 flex-1 overflow-y-auto">
          <div role="row" className="sticky top-0 grid grid-cols-[1fr_160px_180px] border-b bg-background px-4 py-1 text-[11px] font-medium text-muted-foreground">
            <span role="columnheader">Name</span>
            <span role="columnheader">Region</span>
            <span role="columnheader">Created</span>
          </div>
          {rows.map((b, i) => (
            <ContextMenu key={b.name}>
              <ContextMenuTrigger asChild>
                <div
                  role="row"
                  tabIndex={0}
                  onDoubleClick={() => open(b.name)}
                  onKeyDown={(e) => e.key === "Enter" && open(b.name)}
                  className={`grid h-[26px] grid-cols-[1fr_160px_180px] items-center px-4 text-[13px] outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset ${i % 2 ? "bg-muted/35" : ""}`}
                >
                  <span role="gridcell" className="flex min-w-0 items-center gap-2">
                    <Database aria-hidden className="size-4 shrink-0 text-muted-foreground" />
                    <span className="truncate">{b.name}</span>
                  </span>
                  <span role="gridcell" className="truncate">{b.region || MISSING}</span>
                  <span role="gridcell" className="truncate">{formatWhen(b.creationDate)}</span>
                </div>
              </ContextMenuTrigger>
              <ContextMenuEntries
                entries={[
                  { label: "Open", onSelect: () => open(b.name) },
                  {
                    label: "Upload here…",
                    onSelect: () => {
                      open(b.name);
                      void actions.uploadFiles();
                    },
                  },
                  { label: "Properties…", onSelect: () => openDialog({ type: "bucket-info", bucket: b.name }) },
                  { kind: "separator" },
                  { label: "Refresh list", onSelect: () => void qc.invalidateQueries({ queryKey: queryKeys.buckets(profile.id) }) },
                  { kind: "separator" },
                  { label: "Delete bucket…", destructive: true, onSelect: () => openDialog({ type: "delete-bucket", bucket: b.name }) },
                ]}
              />
            </ContextMenu>
          ))}
        </div>
      )}
    </div>
  );
}
