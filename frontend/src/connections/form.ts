// The connection editor's form record and the pure rules around it: defaults, loading a stored
// connection, building the records sent to the back end, and validation.
import type { AssumeRoleSourceType, AuthConfig, AuthType, ConnectionOptions, Profile, ProfileInput, SecretMaterial } from "../lib/types";

export interface ConnectionForm {
  name: string;
  provider: "aws" | "custom";
  region: string;
  endpoint: string;
  authType: AuthType;
  cliProfile: string;
  roleArn: string;
  externalId: string;
  sessionName: string;
  durationSeconds: string;
  roleSource: AssumeRoleSourceType;
  roleSourceProfile: string;
  expiresAt: string;
  accessKeyId: string;
  secretAccessKey: string;
  sessionToken: string;
  replaceKeys: boolean;
  defaultBucket: string;
  defaultPrefix: string;
  pathStyle: boolean;
  groupId: string;
  color: string;
  options: ConnectionOptions;
}

export const defaultConnectionOptions: ConnectionOptions = {
  allowInsecureHttp: false,
  checksumMode: "auto",
  connectTimeoutSecs: 10,
  maxAttempts: 3,
  fixedRegion: false,
};

export function emptyForm(groupId?: string): ConnectionForm {
  return {
    name: "",
    provider: "aws",
    region: "us-east-1",
    endpoint: "",
    authType: "static",
    cliProfile: "",
    roleArn: "",
    externalId: "",
    sessionName: "",
    durationSeconds: "",
    roleSource: "default-chain",
    roleSourceProfile: "",
    expiresAt: "",
    accessKeyId: "",
    secretAccessKey: "",
    sessionToken: "",
    replaceKeys: true,
    defaultBucket: "",
    defaultPrefix: "",
    pathStyle: false,
    groupId: groupId ?? "",
    color: "",
    options: { ...defaultConnectionOptions },
  };
}

export const authTypeOrder: AuthType[] = [
  "static",
  "aws-cli-profile",
  "sso",
  "assume-role",
  "temporary",
  "environment",
  "default-chain",
];

export const roleSources: { value: AssumeRoleSourceType; label: string }[] = [
  { value: "default-chain", label: "Default credential chain" },
  { value: "aws-cli-profile", label: "AWS CLI profile" },
  { value: "environment", label: "Environment variables" },
  { value: "static", label: "Access key (stored in Ostrel)" },
];

export const takesStoredKeys = (f: Pick<ConnectionForm, "authType" | "roleSource">) =>
  f.authType === "static" || f.authType === "temporary" || (f.authType === "assume-role" && f.roleSource === "static");

const blank = (s: string) => s.trim() === "";
export const keysGiven = (f: ConnectionForm) => !blank(f.accessKeyId) && !blank(f.secretAccessKey);
export const keysToSend = (f: ConnectionForm) => takesStoredKeys(f) && f.replaceKeys;

// The keys go as typed; only an empty session token becomes null.
export function credentialsToSend(f: ConnectionForm): SecretMaterial | null {
  if (!keysToSend(f) || !keysGiven(f)) return null;
  return { accessKeyId: f.accessKeyId, secretAccessKey: f.secretAccessKey, sessionToken: f.sessionToken || null };
}

const pad = (n: number) => String(n).padStart(2, "0");

// The expiry is typed as local "YYYY-MM-DD HH:MM" text (a "T" may stand for the space): the
// engine's own date-and-time control draws today's date in an empty field and drops typed keys.
export const LOCAL_DATE_TIME_FORMAT = "YYYY-MM-DD HH:MM";
const LOCAL_DATE_TIME = /^(\d{4})-(\d{1,2})-(\d{1,2})[T ]+(\d{1,2}):(\d{2})$/;

// The local text for a timestamp; empty for none.
export function toLocalDateTime(iso: string | null | undefined): string {
  if (!iso) return "";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The timestamp of a local text; null for an empty text, undefined for one that names no
// moment (a wrong form, the 31st of a short month, the hour 24).
export function fromLocalDateTime(local: string): string | null | undefined {
  const text = local.trim();
  if (!text) return null;
  const m = LOCAL_DATE_TIME.exec(text);
  if (!m) return undefined;
  const [y, mo, d, h, mi] = m.slice(1).map(Number);
  const at = new Date(y, mo - 1, d, h, mi);
  const same = at.getFullYear() === y && at.getMonth() === mo - 1 && at.getDate() === d && at.getHours() === h && at.getMinutes() === mi;
  return same ? at.toISOString() : undefined;
}

const orNull = (s: string) => (s === "" ? null : s);

export function formToAuth(f: ConnectionForm): AuthConfig {
  switch (f.authType) {
    case "temporary":
      return { type: "temporary", expiresAt: fromLocalDateTime(f.expiresAt) ?? null };
    case "aws-cli-profile":
    case "sso":
      return { type: f.authType, profileName: f.cliProfile.trim() };
    case "assume-role":
      return {
        type: "assume-role",
        roleArn: f.roleArn.trim(),
        externalId: orNull(f.externalId.trim()),
        sessionName: orNull(f.sessionName.trim()),
        durationSeconds: f.durationSeconds === "" ? null : Number(f.durationSeconds),
        source:
          f.roleSource === "aws-cli-profile"
            ? { type: "aws-cli-profile", profileName: f.roleSourceProfile.trim() }
            : { type: f.roleSource },
      };
    default:
      return { type: f.authType };
  }
}

export function formToProfileInput(f: ConnectionForm): ProfileInput {
  const custom = f.provider === "custom";
  return {
    name: f.name.trim(),
    region: orNull(f.region.trim()),
    endpoint: custom && f.endpoint.trim() !== "" ? f.endpoint.trim() : null,
    auth: formToAuth(f),
    defaultBucket: orNull(f.defaultBucket.trim()),
    defaultPrefix: orNull(f.defaultPrefix),
    pathStyle: custom ? f.pathStyle : false,
    groupId: orNull(f.groupId),
    color: orNull(f.color),
    options: { ...f.options },
  };
}

// The form for a stored connection; the key fields stay empty.
export function profileToForm(p: Profile): ConnectionForm {
  const f = emptyForm();
  const auth = p.auth as AuthConfig & Record<string, unknown>;
  f.name = p.name;
  f.provider = p.endpoint ? "custom" : "aws";
  f.region = p.region ?? "";
  f.endpoint = p.endpoint ?? "";
  f.authType = auth.type;
  if (auth.type === "aws-cli-profile" || auth.type === "sso") f.cliProfile = String(auth.profileName ?? "");
  if (auth.type === "assume-role") {
    f.roleArn = String(auth.roleArn ?? "");
    f.externalId = String(auth.externalId ?? "");
    f.sessionName = String(auth.sessionName ?? "");
    f.durationSeconds = auth.durationSeconds == null ? "" : String(auth.durationSeconds);
    const source = auth.source as { type?: AssumeRoleSourceType; profileName?: string } | undefined;
    f.roleSource = source?.type ?? "default-chain";
    if (source?.type === "aws-cli-profile") f.roleSourceProfile = source.profileName ?? "";
  }
  if (auth.type === "temporary") f.expiresAt = toLocalDateTime(auth.expiresAt as string | null);
  f.replaceKeys = !p.credentialHint;
  f.defaultBucket = p.defaultBucket ?? "";
  f.defaultPrefix = p.defaultPrefix ?? "";
  f.pathStyle = !!p.pathStyle;
  f.groupId = p.groupId ?? "";
  f.color = p.color ?? "";
  f.options = { ...defaultConnectionOptions, ...p.options };
  return f;
}

// An address whose host part starts with a second scheme, such as https://http://host.
const TWO_SCHEMES = /^[a-z][a-z0-9+.-]*:\/\/[a-z][a-z0-9+.-]*:\/\//i;

// The endpoint text after an edit: a URL typed or pasted after a bare scheme (the preset's
// "https://") brings its own scheme, which replaces the one in front of it.
export function editEndpoint(text: string): string {
  return text.replace(/^\s*(?:https?:\/\/)+(?=[a-z][a-z0-9+.-]*:\/\/)/i, "");
}

// Every failing rule's message, in the order they are checked; the first is shown.
export function validateForm(f: ConnectionForm): string[] {
  const out: string[] = [];
  const endpoint = f.endpoint.trim();
  if (blank(f.name)) out.push("Enter a name.");
  if (f.provider === "custom" && (!/^https?:\/\/\S+$/.test(endpoint) || TWO_SCHEMES.test(endpoint))) out.push("Enter an endpoint URL.");
  if (f.provider === "custom" && endpoint.startsWith("http://") && !f.options.allowInsecureHttp)
    out.push("Plain HTTP endpoints require “Allow insecure HTTP” in Advanced.");
  if ((f.authType === "aws-cli-profile" || f.authType === "sso") && blank(f.cliProfile))
    out.push("Choose an AWS CLI profile.");
  if (f.authType === "assume-role" && blank(f.roleArn)) out.push("Enter the role ARN.");
  if (f.authType === "assume-role" && f.roleSource === "aws-cli-profile" && blank(f.roleSourceProfile))
    out.push("Choose the source profile.");
  if (keysToSend(f) && !keysGiven(f)) out.push("Enter the access key ID and secret access key.");
  if (keysToSend(f) && f.authType === "temporary" && blank(f.sessionToken))
    out.push("Temporary credentials need a session token.");
  if (f.authType === "temporary" && fromLocalDateTime(f.expiresAt) === undefined)
    out.push(`Enter when the keys expire as ${LOCAL_DATE_TIME_FORMAT}, or leave it empty.`);
  return out;
}

// Digits-only fields of the advanced options: empty or zero becomes 1, and a cap when given.
export function clampCount(text: string, max?: number): number {
  const n = Number(text.replace(/\D/g, "")) || 1;
  return max === undefined ? n : Math.min(n, max);
}

export interface ProviderPreset {
  id: string;
  label: string;
  endpoint: string;
  region: string;
  pathStyle: boolean;
  hint: string;
}

export const ENDPOINT_PLACEHOLDER = "https://s3.example.com";

export const providerPresets: ProviderPreset[] = [
  {
    id: "minio",
    label: "MinIO",
    endpoint: "https://minio.example.com:9000",
    region: "us-east-1",
    pathStyle: true,
    hint: "Use the API port (default 9000), not the console port.",
  },
  {
    id: "r2",
    label: "Cloudflare R2",
    endpoint: "https://<account-id>.r2.cloudflarestorage.com",
    region: "auto",
    pathStyle: true,
    hint: "Create an R2 API token with S3 access; the region is “auto”.",
  },
  {
    id: "b2",
    label: "Backblaze B2",
    endpoint: "https://s3.<region>.backblazeb2.com",
    region: "us-west-004",
    pathStyle: false,
    hint: "Use an application key; the region is part of the endpoint.",
  },
  {
    id: "wasabi",
    label: "Wasabi",
    endpoint: "https://s3.<region>.wasabisys.com",
    region: "us-east-1",
    pathStyle: false,
    hint: "Match the region in the endpoint.",
  },
  {
    id: "spaces",
    label: "DigitalOcean Spaces",
    endpoint: "https://<region>.digitaloceanspaces.com",
    region: "nyc3",
    pathStyle: false,
    hint: "Use a Spaces access key.",
  },
  {
    id: "other",
    label: "Other S3-compatible",
    endpoint: "https://",
    region: "us-east-1",
    pathStyle: true,
    hint: "Most self-hosted servers need path-style addressing.",
  },
];

export const awsRegions: [string, string][] = [
  ["us-east-1", "US East (N. Virginia)"],
  ["us-east-2", "US East (Ohio)"],
  ["us-west-1", "US West (N. California)"],
  ["us-west-2", "US West (Oregon)"],
  ["ca-central-1", "Canada (Central)"],
  ["ca-west-1", "Canada West (Calgary)"],
  ["sa-east-1", "South America (São Paulo)"],
  ["mx-central-1", "Mexico (Central)"],
  ["eu-west-1", "Europe (Ireland)"],
  ["eu-west-2", "Europe (London)"],
  ["eu-west-3", "Europe (Paris)"],
  ["eu-central-1", "Europe (Frankfurt)"],
  ["eu-central-2", "Europe (Zurich)"],
  ["eu-north-1", "Europe (Stockholm)"],
  ["eu-south-1", "Europe (Milan)"],
  ["eu-south-2", "Europe (Spain)"],
  ["me-south-1", "Middle East (Bahrain)"],
  ["me-central-1", "Middle East (UAE)"],
  ["il-central-1", "Israel (Tel Aviv)"],
  ["af-south-1", "Africa (Cape Town)"],
  ["ap-east-1", "Asia Pacific (Hong Kong)"],
  ["ap-south-1", "Asia Pacific (Mumbai)"],
  ["ap-south-2", "Asia Pacific (Hyderabad)"],
  ["ap-southeast-1", "Asia Pacific (Singapore)"],
  ["ap-southeast-2", "Asia Pacific (Sydney)"],
  ["ap-southeast-3", "Asia Pacific (Jakarta)"],
  ["ap-southeast-4", "Asia Pacific (Melbourne)"],
  ["ap-southeast-5", "Asia Pacific (Malaysia)"],
  ["ap-southeast-7", "Asia Pacific (Thailand)"],
  ["ap-northeast-1", "Asia Pacific (Tokyo)"],
  ["ap-northeast-2", "Asia Pacific (Seoul)"],
  ["ap-northeast-3", "Asia Pacific (Osaka)"],
  ["us-gov-east-1", "AWS GovCloud (US-East)"],
  ["us-gov-west-1", "AWS GovCloud (US-West)"],
  ["cn-north-1", "China (Beijing)"],
  ["cn-northwest-1", "China (Ningxia)"],
];

export const cliKindLabels: Record<string, string> = {
  "static-keys": "Access keys",
  sso: "SSO",
  "assume-role": "Assume role",
  "credential-process": "Credential process",
  "web-identity": "Web identity",
  login: "aws login",
  "config-only": "Settings only",
};
