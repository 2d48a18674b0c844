import { Progress } from "../components/ui/misc";

// A thin bar filled from the left to the percentage (absent counts as 0).
export function ProgressBar({ value, label, className }: { value: number | null | undefined; label: string; className?: string }) {
  return <Progress value={value ?? 0} aria-label={label} className={className} />;
}
