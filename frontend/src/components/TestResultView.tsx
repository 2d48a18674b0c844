import { CircleCheck, CircleMinus, CircleX, ShieldAlert } from "lucide-react";
import type { ConnectionTestResult, TestStepStatus } from "../lib/types";
import { cn } from "../lib/utils";

const STEP_ICONS: Record<TestStepStatus, { icon: typeof CircleCheck; label: string; className: string }> = {
  ok: { icon: CircleCheck, label: "Passed", className: "text-success" },
  denied: { icon: ShieldAlert, label: "Not permitted", className: "text-warning" },
  failed: { icon: CircleX, label: "Failed", className: "text-destructive" },
  skipped: { icon: CircleMinus, label: "Skipped", className: "text-muted-foreground" },
};

// The headline of a test: a failed step is named, since the summary alone may blame permissions
// for what was an unreachable endpoint. Rejected keys keep their own summary.
export function testHeadline(result: ConnectionTestResult): string {
  if (result.ok) return result.summary;
  const failed = result.steps.find((s) => s.status === "failed");
  if (!failed) return result.summary;
  if ((failed.id === "credentials" || failed.id === "identity") && result.summary === "The credentials were rejected.") return result.summary;
  return `${failed.label} failed.`;
}

// The outcome of a connection test: its summary and every step in the order run.
export function TestResultView({ result }: { result: ConnectionTestResult }) {
  return (
    <div
      role="status"
      aria-label="Connection test result"
      className={cn(
        "grid gap-2 rounded-md border p-3 text-[13px]",
        result.ok ? "border-success/30 bg-success/5" : "border-destructive/30 bg-destructive/5",
      )}
    >
      <div className="font-medium">{testHeadline(result)}</div>
      <ul className="grid gap-1.5">
        {result.steps.map((step) => {
          const s = STEP_ICONS[step.status] ?? STEP_ICONS.skipped;
          const Icon = s.icon;
          return (
            <li key={step.id} className="flex gap-2" data-step={step.id} data-status={step.status}>
              <Icon role="img" aria-label={s.label} className={cn("mt-0.5 size-4 shrink-0", s.className)} />
              <div className="min-w-0">
                <div>{step.label}</div>
                <div className="text-[12px] break-words text-muted-foreground select-text">{step.message}</div>
              </div>
            </li>
          );
        })}
      </ul>
      {result.bucketRegion && result.bucketRegion !== result.region && (
        <div className="text-[12px] text-muted-foreground">
          The bucket is in {result.bucketRegion}; Ostrel switches regions automatically.
        </div>
      )}
    </div>
  );
}
