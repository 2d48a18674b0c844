import { Progress } from "../components/ui/progress";

// A thin bar filled from the left to the percentage (absent counts as 0), in steps of half a
// percent (a pixel of a 200 px bar), so a progress event that moves it less draws nothing.
export function ProgressBar({ value, label, className }: { value: number | null | undefined; label: string; className?: string }) {
  return <Progress value={Math.round((value ?? 0) * 2) / 2} aria-label={label} className={className} />;
}
