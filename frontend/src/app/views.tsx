import { ErrorFace } from "../browser/ErrorFace";
import { Button } from "../components/ui/button";
import { useProfiles } from "../state/queries";
import { useUiStore } from "../state/ui";

export { SearchResults } from "../search/SearchResults";

// A storage cylinder: the start screen's badge.
function CylinderDrawing() {
  return (
    <svg viewBox="0 0 48 48" className="size-12" fill="none" stroke="currentColor" strokeWidth={2} aria-hidden>
      <ellipse cx="24" cy="11" rx="14" ry="5" />
      <path d="M10 11v26c0 2.8 6.3 5 14 5s14-2.2 14-5V11" />
      <path d="M10 20c0 2.8 6.3 5 14 5s14-2.2 14-5M10 29c0 2.8 6.3 5 14 5s14-2.2 14-5" />
    </svg>
  );
}

// The start screen while no connection is open. The first-run texts only once the list is known
// to be empty: a list that failed to load says so, and nothing is shown while it loads.
export function Welcome() {
  const { data, error, isError, isFetching, refetch } = useProfiles();
  const any = (data?.profiles.length ?? 0) > 0;
  const open = useUiStore((s) => s.openDialog);
  if (!data) {
    if (!isError) return null;
    return (
      <ErrorFace error={error} title="Can't load your connections">
        <Button variant="outline" disabled={isFetching} onClick={() => void refetch()}>
          Try again
        </Button>
      </ErrorFace>
    );
  }
  return (
    <div className="flex h-full w-full flex-col items-center justify-center gap-4 p-8 text-center">
      <div className="flex size-24 items-center justify-center rounded-3xl bg-primary/10 text-primary">
        <CylinderDrawing />
      </div>
      <h1 className="text-xl font-semibold">{any ? "Choose a connection" : "Welcome to Ostrel"}</h1>
      <p className="max-w-[30rem] text-[13px] leading-relaxed text-muted-foreground">
        {any
          ? "Pick a connection in the sidebar to browse its buckets."
          : "Connect to Amazon S3 or any S3-compatible service such as MinIO or Cloudflare R2. Credentials stay on this computer, in your system's credential store."}
      </p>
      <div className="flex flex-wrap items-center justify-center gap-2">
        <Button onClick={() => open({ type: "profile" })}>Add connection</Button>
        <Button variant="outline" onClick={() => open({ type: "aws-cli" })}>
          Import from AWS CLI
        </Button>
        <Button variant="outline" onClick={() => open({ type: "import" })}>
          Import file
        </Button>
      </div>
    </div>
  );
}
