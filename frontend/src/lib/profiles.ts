import { withTrailingSlash } from "./format";
import type { AuthType, Location, Profile } from "./types";

export const authTypeLabels: Record<AuthType, string> = {
  static: "Access key",
  temporary: "Temporary credentials",
  "aws-cli-profile": "AWS CLI profile",
  sso: "AWS IAM Identity Center (SSO)",
  environment: "Environment variables",
  "assume-role": "Assume role (STS)",
  "default-chain": "Default credential chain",
};

export const profileColors = ["blue", "sky", "teal", "green", "amber", "orange", "red", "pink", "purple", "slate"] as const;
export type ProfileColor = (typeof profileColors)[number];

export function endpointHost(endpoint: string | null | undefined): string | undefined {
  if (!endpoint) return undefined;
  try {
    return new URL(endpoint).host || endpoint;
  } catch {
    return endpoint;
  }
}

export function profileSubtitle(p: Pick<Profile, "endpoint" | "region" | "auth">): string {
  const host = endpointHost(p.endpoint);
  if (host) return p.region ? `${host} · ${p.region}` : host;
  const region = p.region || "region from AWS config";
  if ((p.auth.type === "aws-cli-profile" || p.auth.type === "sso") && p.auth.profileName)
    return `${p.auth.profileName} · ${region}`;
  return region;
}

export function badgeColor(p: Pick<Profile, "color" | "endpoint">): ProfileColor {
  if (p.color && (profileColors as readonly string[]).includes(p.color)) return p.color as ProfileColor;
  return p.endpoint ? "slate" : "amber";
}

// Where a connection opens: its default bucket at its default prefix (as a folder), else its
// bucket list. The prefix counts only with a default bucket.
export function defaultPlace(p: Pick<Profile, "id" | "defaultBucket" | "defaultPrefix">): Location {
  return p.defaultBucket
    ? { profileId: p.id, bucket: p.defaultBucket, prefix: withTrailingSlash(p.defaultPrefix ?? "") }
    : { profileId: p.id, bucket: null, prefix: "" };
}
