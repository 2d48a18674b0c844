import { describe, expect, it } from "vitest";
import type { Profile } from "../lib/types";
import {
  clampCount,
  credentialsToSend,
  defaultConnectionOptions,
  editEndpoint,
  emptyForm,
  formToAuth,
  formToProfileInput,
  profileToForm,
  validateForm,
  type ConnectionForm,
} from "./form";

const form = (patch: Partial<ConnectionForm>): ConnectionForm => ({ ...emptyForm(), name: "N", accessKeyId: "AKID", secretAccessKey: "s", ...patch });

describe("validateForm", () => {
  it.each<[string, Partial<ConnectionForm>, string[]]>([
    ["a complete static connection", {}, []],
    ["a blank name, and the rest in order", { name: "  ", accessKeyId: "" }, ["Enter a name.", "Enter the access key ID and secret access key."]],
    ["an upper-case scheme", { provider: "custom", endpoint: "HTTPS://s3.example.com" }, ["Enter an endpoint URL."]],
    ["a scheme alone", { provider: "custom", endpoint: "https://" }, ["Enter an endpoint URL."]],
    ["white space inside the URL", { provider: "custom", endpoint: "https://a b" }, ["Enter an endpoint URL."]],
    ["two schemes", { provider: "custom", endpoint: "https://http://127.0.0.1:9000" }, ["Enter an endpoint URL."]],
    ["two schemes, plain first", { provider: "custom", endpoint: "http://https://s3.example.com", options: { ...emptyForm().options, allowInsecureHttp: true } }, ["Enter an endpoint URL."]],
    ["a scheme further on in the path", { provider: "custom", endpoint: "https://s3.example.com/x?u=http://y" }, []],
    ["plain HTTP without the switch", { provider: "custom", endpoint: " http://127.0.0.1:9000 " }, ["Plain HTTP endpoints require “Allow insecure HTTP” in Advanced."]],
    ["plain HTTP with the switch", { provider: "custom", endpoint: "http://127.0.0.1:9000", options: { ...emptyForm().options, allowInsecureHttp: true } }, []],
    ["an endpoint ignored for Amazon S3", { provider: "aws", endpoint: "not a url" }, []],
    ["an SSO kind without a profile", { authType: "sso", cliProfile: " " }, ["Choose an AWS CLI profile."]],
    ["assume-role without ARN and source profile", { authType: "assume-role", roleSource: "aws-cli-profile" }, ["Enter the role ARN.", "Choose the source profile."]],
    ["assume-role with stored source keys missing", { authType: "assume-role", roleArn: "arn:x", roleSource: "static", secretAccessKey: "" }, ["Enter the access key ID and secret access key."]],
    ["assume-role from the default chain takes no keys", { authType: "assume-role", roleArn: "arn:x", accessKeyId: "" }, []],
    ["temporary keys without a session token", { authType: "temporary" }, ["Temporary credentials need a session token."]],
    ["temporary keys with one", { authType: "temporary", sessionToken: "tok" }, []],
    ["stored keys kept", { replaceKeys: false, accessKeyId: "", secretAccessKey: "" }, []],
    ["blank keys count as missing", { accessKeyId: "  ", secretAccessKey: "x" }, ["Enter the access key ID and secret access key."]],
  ])("%s", (_name, patch, messages) => {
    expect(validateForm(form(patch))).toEqual(messages);
  });
});

describe("formToProfileInput", () => {
  it("sends Amazon S3 without endpoint or path style, even with a custom endpoint still typed", () => {
    const input = formToProfileInput(form({ provider: "aws", endpoint: "https://x", pathStyle: true, region: " eu-west-1 " }));
    expect(input).toMatchObject({ name: "N", endpoint: null, pathStyle: false, region: "eu-west-1", groupId: null, color: null });
  });

  it("trims what it should and keeps the prefix as typed", () => {
    const input = formToProfileInput(
      form({ provider: "custom", endpoint: " https://s3.local ", pathStyle: true, defaultBucket: " b ", defaultPrefix: " p/", region: "" }),
    );
    expect(input).toMatchObject({ endpoint: "https://s3.local", pathStyle: true, defaultBucket: "b", defaultPrefix: " p/", region: null });
  });

  it.each<[string, Partial<ConnectionForm>, unknown]>([
    ["static", {}, { type: "static" }],
    ["environment", { authType: "environment" }, { type: "environment" }],
    ["cli profile trimmed", { authType: "aws-cli-profile", cliProfile: " dev " }, { type: "aws-cli-profile", profileName: "dev" }],
    [
      "assume-role with empty optional fields",
      { authType: "assume-role", roleArn: " arn:r ", roleSource: "environment" },
      { type: "assume-role", roleArn: "arn:r", externalId: null, sessionName: null, durationSeconds: null, source: { type: "environment" } },
    ],
    [
      "assume-role from a CLI profile",
      { authType: "assume-role", roleArn: "arn:r", durationSeconds: "900", externalId: "e", sessionName: "s", roleSource: "aws-cli-profile", roleSourceProfile: " base " },
      { type: "assume-role", roleArn: "arn:r", externalId: "e", sessionName: "s", durationSeconds: 900, source: { type: "aws-cli-profile", profileName: "base" } },
    ],
    ["temporary without expiry", { authType: "temporary" }, { type: "temporary", expiresAt: null }],
  ])("auth %s", (_name, patch, auth) => {
    expect(formToAuth(form(patch))).toEqual(auth);
  });

  it("converts a local expiry to UTC with milliseconds", () => {
    const local = "2030-01-02T03:04";
    expect(formToAuth(form({ authType: "temporary", expiresAt: local })).expiresAt).toBe(new Date(local).toISOString());
  });
});

describe("the expiry of temporary credentials, typed", () => {
  const temporary = (expiresAt: string) => form({ authType: "temporary", sessionToken: "t", expiresAt });
  const message = "Enter when the keys expire as YYYY-MM-DD HH:MM, or leave it empty.";

  it.each([
    ["2030-01-02 03:04", new Date(2030, 0, 2, 3, 4).toISOString()],
    ["2030-01-02T03:04", new Date(2030, 0, 2, 3, 4).toISOString()],
    [" 2030-1-2  3:04 ", new Date(2030, 0, 2, 3, 4).toISOString()],
    ["", null],
    ["   ", null],
  ])("%j is stored as %j", (text, iso) => {
    expect(validateForm(temporary(text))).toEqual([]);
    expect(formToAuth(temporary(text)).expiresAt).toBe(iso);
  });

  it.each(["tomorrow", "2030-02-31 10:00", "2030-13-01 10:00", "2030-01-02 24:00", "2030-01-02", "02/01/2030 10:00"])(
    "%j is refused rather than saved as no expiry",
    (text) => expect(validateForm(temporary(text))).toEqual([message]),
  );

  it("a stored expiry reads back as the text it was typed as; none reads as an empty field", () => {
    const at = new Date(2031, 5, 7, 8, 9).toISOString();
    const stored = (expiresAt: string | null): Profile => ({
      id: "p", name: "T", region: null, endpoint: null, auth: { type: "temporary", expiresAt }, defaultBucket: null, defaultPrefix: null,
      pathStyle: false, groupId: null, color: null, options: defaultConnectionOptions, credentialHint: null,
    });
    expect(profileToForm(stored(at)).expiresAt).toBe("2031-06-07 08:09");
    expect(formToAuth(profileToForm(stored(at))).expiresAt).toBe(at);
    expect(profileToForm(stored(null)).expiresAt).toBe("");
  });
});

describe("credentialsToSend", () => {
  it.each<[string, Partial<ConnectionForm>, unknown]>([
    ["keys as typed, empty token null", { accessKeyId: " AK ", secretAccessKey: "s " }, { accessKeyId: " AK ", secretAccessKey: "s ", sessionToken: null }],
    ["nothing when keys are kept", { replaceKeys: false }, null],
    ["nothing for a kind without stored keys", { authType: "default-chain" }, null],
    ["nothing when incomplete", { secretAccessKey: "" }, null],
  ])("%s", (_n, patch, expected) => {
    expect(credentialsToSend(form(patch))).toEqual(expected);
  });
});

describe("profileToForm", () => {
  const stored: Profile = {
    id: "p",
    name: "Store",
    region: null,
    endpoint: "https://s3.local",
    auth: { type: "assume-role", roleArn: "arn:r", externalId: null, sessionName: null, durationSeconds: 3600, source: { type: "aws-cli-profile", profileName: "base" } },
    defaultBucket: "b",
    defaultPrefix: null,
    pathStyle: true,
    groupId: null,
    color: "red",
    options: { ...defaultConnectionOptions, maxAttempts: 5 },
    credentialHint: { accessKeyIdHint: "AKIA…MPLE", hasSessionToken: false },
  };

  it("loads every field, keeps the key fields empty and asks no keys while some are stored", () => {
    const f = profileToForm(stored);
    expect(f).toMatchObject({
      provider: "custom",
      region: "",
      endpoint: "https://s3.local",
      durationSeconds: "3600",
      roleSource: "aws-cli-profile",
      roleSourceProfile: "base",
      replaceKeys: false,
      accessKeyId: "",
      secretAccessKey: "",
      color: "red",
    });
    expect(f.options).toEqual({ allowInsecureHttp: false, checksumMode: "auto", connectTimeoutSecs: 10, maxAttempts: 5, fixedRegion: false });
    expect(profileToForm({ ...stored, credentialHint: null }).replaceKeys).toBe(true);
  });
});

describe("editEndpoint", () => {
  it.each([
    ["a URL pasted after the prefill", "https://http://127.0.0.1:9000", "http://127.0.0.1:9000"],
    ["an https URL pasted after the prefill", "https://https://s3.example.com", "https://s3.example.com"],
    ["a scheme typed after the prefill", "https://http://", "http://"],
    ["a host typed after the prefill", "https://s3.example.com", "https://s3.example.com"],
    ["a scheme being typed", "https://http:/", "https://http:/"],
    ["the prefill alone", "https://", "https://"],
  ])("%s", (_name, typed, kept) => {
    expect(editEndpoint(typed)).toBe(kept);
  });
});

describe("clampCount", () => {
  it.each<[string, number | undefined, number]>([
    ["25", 10, 10],
    ["", undefined, 1],
    ["0", 10, 1],
    ["4a2", 10, 10],
    ["300", undefined, 300],
  ])("%s (cap %s) becomes %s", (text, max, n) => {
    expect(clampCount(text, max)).toBe(n);
  });
});
