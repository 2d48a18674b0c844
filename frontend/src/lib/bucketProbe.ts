import type { BucketProbe } from "./types";

export type ProbeTone = "normal" | "muted" | "error";

// What one bucket probe shows, and in which tone.
export function bucketProbeText(probe: BucketProbe): { text: string; tone: ProbeTone } {
  switch (probe.status) {
    case "value":
      return { text: probe.value ?? "", tone: "normal" };
    case "not-configured":
      return { text: "Not configured", tone: "muted" };
    case "denied":
      return { text: "Not permitted to read", tone: "muted" };
    case "unsupported":
      return { text: "Not supported by this provider", tone: "muted" };
    default:
      return { text: probe.value ?? "", tone: "error" };
  }
}
