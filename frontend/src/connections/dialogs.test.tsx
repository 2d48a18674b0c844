import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";

const sonner = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock("sonner", () => ({ toast: sonner }));
// Whole dialogs driven through several selections take seconds on a loaded machine.
vi.setConfig({ testTimeout: 20_000 });

import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { button, choose, open, type } from "../test/dialog";
import { useNavigationStore, startLocation } from "../state/navigation";
import { useUiStore } from "../state/ui";
import type { ConnectionTestResult, Profile } from "../lib/types";
import { ProfileEditorDialog } from "./ProfileEditorDialog";
import { DeleteProfileDialog } from "./DeleteProfileDialog";
import { defaultConnectionOptions } from "./form";
import { GroupDialog } from "./GroupDialog";
import { AwsCliImportDialog } from "./AwsCliImportDialog";
import { testHeadline } from "../components/TestResultView";

const stored: Profile = {
  id: "p1",
  name: "Store",
  region: "us-east-1",
  endpoint: null,
  auth: { type: "static" },
  defaultBucket: null,
  defaultPrefix: null,
  pathStyle: false,
  groupId: null,
  color: null,
  options: defaultConnectionOptions,
  credentialHint: { accessKeyIdHint: "AKIA…MPLE", hasSessionToken: false },
};
const cliProfile: Profile = { ...stored, id: "p2", name: "Dev", auth: { type: "aws-cli-profile", profileName: "dev" }, credentialHint: null };

const apiError = (message: string, code = "invalid_input") => ({ code, message, retryable: false });

// A promise the test settles, to look at a dialog while its command runs.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

let fake: FakeBridge;
beforeEach(() => {
  vi.clearAllMocks();
  useNavigationStore.setState({ location: startLocation, back: [], forward: [] });
  fake = installFakeBridge({
    list_profiles: () => ({ profiles: [stored, cliProfile], groups: [{ id: "g1", name: "Work", collapsed: true }], activeIds: [] }),
    list_locations: () => ({ favorites: [], recents: [] }),
    discover_aws_cli_profiles: () => ({
      configPath: "/home/u/.aws/config",
      credentialsPath: "/home/u/.aws/credentials",
      configFound: true,
      credentialsFound: false,
      profiles: [
        { name: "dev", kind: "sso", region: "eu-west-1", endpointUrl: null, roleArn: null, sourceProfile: null, ssoSession: "s", inConfig: true, inCredentials: false, importProblem: null },
        { name: "my\u2028ops", kind: "static-keys", region: null, endpointUrl: null, roleArn: null, sourceProfile: null, ssoSession: null, inConfig: true, inCredentials: false, importProblem: "The name contains white space." },
        { name: "ops", kind: "assume-role", region: null, endpointUrl: "https://s3.local", roleArn: "arn:r", sourceProfile: "dev", ssoSession: null, inConfig: true, inCredentials: false, importProblem: null },
      ],
    }),
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

const footerMessage = () => screen.queryByTestId("validation")?.textContent ?? null;
const callsOf = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("ProfileEditorDialog", () => {
  it("shows the first failing rule until the form is complete, then creates the connection with its keys", async () => {
    const d = open({ type: "profile" });
    fake.handlers.create_profile = (a) => ({ ...stored, id: "new", ...(a.input as object), credentialHint: null });
    renderWithProviders(<ProfileEditorDialog request={d} />);
    expect(screen.getByRole("heading", { name: "New connection" })).toBeTruthy();
    // Each step fixes one rule and shows the next, in their order.
    const steps: [() => void, string | null][] = [
      [() => {}, "Enter a name."],
      [() => type("Name", "Prod"), "Enter the access key ID and secret access key."],
      [() => type("Access key ID", "AKIDEXAMPLE"), "Enter the access key ID and secret access key."],
      [() => type("Secret access key", "secret"), null],
    ];
    for (const [act, message] of steps) {
      act();
      expect(footerMessage()).toBe(message);
      expect(button("Add connection").disabled).toBe(message !== null);
    }
    fireEvent.click(button("Add connection"));
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    const [args] = callsOf("create_profile");
    expect(args.input).toMatchObject({ name: "Prod", endpoint: null, pathStyle: false, region: "us-east-1", auth: { type: "static" } });
    expect(args.credentials).toEqual({ accessKeyId: "AKIDEXAMPLE", secretAccessKey: "secret", sessionToken: null });
    expect(sonner.success).toHaveBeenCalledWith("Connection added", { description: "Credentials are stored in your system credential store." });
    expect(useNavigationStore.getState().location).toEqual({ profileId: "new", bucket: null, prefix: "" });
  });

  it.each([
    ["an untouched new connection closes at once", null, undefined, false, true],
    ["a filled new connection asks; keeping on editing keeps it", undefined, null, true, false],
    ["a filled new connection asks; Discard closes it", undefined, "discard", true, true],
    ["a changed connection asks; Discard closes it", "p1", "discard", true, true],
  ])("Escape: %s", async (_, id, answer, asks, closes) => {
    const d = open(id ? { type: "profile", profileId: id } : { type: "profile" });
    renderWithProviders(<ProfileEditorDialog request={d} profileId={id ?? undefined} />);
    if (id) await waitFor(() => expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("Store"));
    if (id !== null) type("Name", "Prod");
    fireEvent.keyDown(screen.getByLabelText("Name"), { key: "Escape" });
    const prompt = useUiStore.getState().prompt;
    expect(!!prompt).toBe(asks);
    if (prompt) act(() => useUiStore.getState().answer(answer ?? null));
    await waitFor(() => expect(useUiStore.getState().dialog === null).toBe(closes));
    if (!closes) expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("Prod");
  });

  it("fills a preset's endpoint, region and path style, and the name only when it is empty", async () => {
    const d = open({ type: "profile" });
    renderWithProviders(<ProfileEditorDialog request={d} />);
    await choose("Service", "Cloudflare R2");
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("Cloudflare R2");
    expect((screen.getByLabelText("Endpoint URL") as HTMLInputElement).value).toBe("https://<account-id>.r2.cloudflarestorage.com");
    expect((screen.getByLabelText("Region") as HTMLInputElement).value).toBe("auto");
    expect(screen.getByText("Create an R2 API token with S3 access; the region is “auto”.")).toBeTruthy();
    type("Name", "Mine");
    await choose("Service", "Wasabi");
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("Mine");
    expect((screen.getByLabelText("Region") as HTMLInputElement).value).toBe("us-east-1");
    type("Endpoint URL", "http://127.0.0.1:9000");
    expect(footerMessage()).toBe("Plain HTTP endpoints require “Allow insecure HTTP” in Advanced.");
    fireEvent.click(button("Advanced"));
    fireEvent.click(await screen.findByRole("switch", { name: "Allow insecure HTTP" }));
    expect(footerMessage()).toBe("Enter the access key ID and secret access key.");
  });

  it("counts settle when the field is left: backspacing 3 and typing 5 gives 5; 25 attempts become 10; an empty timeout 1", async () => {
    fake.handlers.create_profile = (a) => ({ ...stored, id: "new", ...(a.input as object), credentialHint: null });
    const d = open({ type: "profile" });
    renderWithProviders(<ProfileEditorDialog request={d} />);
    type("Name", "N");
    type("Access key ID", "AKID");
    type("Secret access key", "s");
    fireEvent.click(button("Advanced"));
    const attempts = (await screen.findByLabelText("Request attempts")) as HTMLInputElement;
    const timeout = screen.getByLabelText("Connect timeout (s)") as HTMLInputElement;
    expect(attempts.value).toBe("3");
    fireEvent.focus(attempts);
    fireEvent.change(attempts, { target: { value: "" } });
    expect(attempts.value).toBe("");
    fireEvent.change(attempts, { target: { value: "5" } });
    expect(attempts.value).toBe("5");
    fireEvent.blur(attempts);
    expect(attempts.value).toBe("5");
    fireEvent.focus(attempts);
    fireEvent.change(attempts, { target: { value: "25" } });
    expect(attempts.value).toBe("25");
    fireEvent.blur(attempts);
    expect(attempts.value).toBe("10");
    fireEvent.focus(timeout);
    fireEvent.change(timeout, { target: { value: "" } });
    fireEvent.blur(timeout);
    expect(timeout.value).toBe("1");
    fireEvent.click(button("Add connection"));
    await waitFor(() => expect(callsOf("create_profile")).toHaveLength(1));
    expect(callsOf("create_profile")[0].input).toMatchObject({ options: { maxAttempts: 10, connectTimeoutSecs: 1 } });
  });

  it("a URL pasted after the https:// prefill keeps its own scheme", async () => {
    const d = open({ type: "profile" });
    renderWithProviders(<ProfileEditorDialog request={d} />);
    await choose("Service", "Other S3-compatible");
    expect((screen.getByLabelText("Endpoint URL") as HTMLInputElement).value).toBe("https://");
    type("Endpoint URL", "https://http://127.0.0.1:9000");
    expect((screen.getByLabelText("Endpoint URL") as HTMLInputElement).value).toBe("http://127.0.0.1:9000");
    expect(footerMessage()).toBe("Plain HTTP endpoints require “Allow insecure HTTP” in Advanced.");
  });

  it("keeps stored keys when only the name changes, and replaces them once new ones are typed", async () => {
    fake.handlers.update_profile = (a) => ({ ...stored, ...(a.input as object) });
    const d = open({ type: "profile", profileId: "p1" });
    renderWithProviders(<ProfileEditorDialog profileId="p1" request={d} />);
    await screen.findByRole("heading", { name: "Edit “Store”" });
    expect(screen.getByText("AKIA…MPLE")).toBeTruthy();
    expect(screen.queryByLabelText("Access key ID")).toBeNull();
    type("Name", "Renamed");
    fireEvent.click(button("Save"));
    await waitFor(() => expect(callsOf("update_profile")).toHaveLength(1));
    expect(callsOf("update_profile")[0]).toMatchObject({ id: "p1", input: { name: "Renamed" }, credentials: { action: "keep" } });
    expect(sonner.success).toHaveBeenCalledWith("Connection saved", { description: undefined });

    cleanup();
    const again = open({ type: "profile", profileId: "p1" });
    renderWithProviders(<ProfileEditorDialog profileId="p1" request={again} />);
    await screen.findByRole("heading", { name: "Edit “Store”" });
    fireEvent.click(button("Replace"));
    expect(footerMessage()).toBe("Enter the access key ID and secret access key.");
    type("Access key ID", "AKNEW");
    type("Secret access key", "new");
    fireEvent.click(button("Save"));
    await waitFor(() => expect(callsOf("update_profile")).toHaveLength(2));
    expect(callsOf("update_profile")[1].credentials).toEqual({
      action: "replace",
      credentials: { accessKeyId: "AKNEW", secretAccessKey: "new", sessionToken: null },
    });
  });

  it("is busy while saving and keeps what was typed when saving fails", async () => {
    const pending = deferred<unknown>();
    fake.handlers.create_profile = () => pending.promise;
    const d = open({ type: "profile" });
    renderWithProviders(<ProfileEditorDialog request={d} />);
    type("Name", "Prod");
    type("Access key ID", "AK");
    type("Secret access key", "s");
    fireEvent.click(button("Add connection"));
    await waitFor(() => expect(button("Add connection").disabled).toBe(true));
    expect(button("Cancel").disabled).toBe(true);
    expect(useUiStore.getState().dialogBusy).toBe(true);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(useUiStore.getState().dialog).toBe(d);
    await act(async () => pending.reject(apiError("\"x\" is not a valid region.")));
    await waitFor(() => expect(button("Add connection").disabled).toBe(false));
    expect(sonner.error).toHaveBeenCalledWith("Could not save the connection", expect.objectContaining({ description: "\"x\" is not a valid region." }));
    expect(useUiStore.getState().dialog).toBe(d);
    expect((screen.getByLabelText("Secret access key") as HTMLInputElement).value).toBe("s");
  });

  it("shows every test step brought into view, and an edit clears the shown result", async () => {
    const scrolled: [Element, unknown][] = [];
    const had = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element, arg?: unknown) {
      scrolled.push([this, arg]);
    };
    onTestFinished(() => void (Element.prototype.scrollIntoView = had));
    const result: ConnectionTestResult = {
      ok: true,
      summary: "Connection works.",
      region: "us-east-1",
      identityArn: null,
      bucketCount: 2,
      bucketRegion: "eu-west-1",
      steps: [
        { id: "credentials", label: "Load credentials", status: "ok", message: "Loaded." },
        { id: "identity", label: "Verify identity (STS)", status: "skipped", message: "Skipped for custom endpoints." },
        { id: "list-buckets", label: "List buckets", status: "denied", message: "Not permitted." },
        { id: "bucket", label: "Open a bucket", status: "failed", message: "No bucket specified." },
      ],
    };
    const pending = deferred<ConnectionTestResult>();
    fake.handlers.test_connection = () => pending.promise;
    const d = open({ type: "profile", profileId: "p1" });
    renderWithProviders(<ProfileEditorDialog profileId="p1" request={d} />);
    await screen.findByRole("heading", { name: "Edit “Store”" });
    type("Test with bucket", "photos");
    fireEvent.click(button("Test connection"));
    await waitFor(() => expect(button("Test connection").disabled).toBe(true));
    expect(callsOf("test_connection")[0]).toMatchObject({ args: { profileId: "p1", credentials: null, bucket: "photos", input: { name: "Store" } } });
    await act(async () => pending.resolve(result));
    const view = await screen.findByRole("status", { name: "Connection test result" });
    await waitFor(() => expect(scrolled.map(([el, arg]) => [el.contains(view), arg])).toEqual([[true, { block: "nearest" }]]));
    expect(within(view).getByText("Connection works.")).toBeTruthy();
    expect(within(view).getAllByRole("img").map((i) => i.getAttribute("aria-label"))).toEqual(["Passed", "Skipped", "Not permitted", "Failed"]);
    expect(within(view).getByText("The bucket is in eu-west-1; Ostrel switches regions automatically.")).toBeTruthy();
    type("Default bucket", "b");
    expect(screen.queryByRole("status", { name: "Connection test result" })).toBeNull();
  });

  it.each<[string, () => unknown, string | null, boolean]>([
    ["confirmed: the keys fill the form", () => ({ accessKeyId: "AKIAREVEALED", secretAccessKey: "shh", sessionToken: null }), "shh", false],
    ["nothing stored: nothing changes", () => null, null, false],
    ["declined: nothing changes and nothing is shown", () => Promise.reject(apiError("The operation was cancelled.", "cancelled")), null, false],
    ["failed: shown without a title", () => Promise.reject(apiError("Keyring locked.", "credential_store")), null, true],
  ])("revealing stored keys, %s", async (_n, answer, secret, toasted) => {
    fake.handlers.reveal_credentials = answer;
    const d = open({ type: "profile", profileId: "p1" });
    renderWithProviders(<ProfileEditorDialog profileId="p1" request={d} />);
    await screen.findByRole("heading", { name: "Edit “Store”" });
    fireEvent.click(button("Reveal…"));
    await waitFor(() => expect(callsOf("reveal_credentials")).toEqual([{ id: "p1" }]));
    await act(async () => {});
    if (secret) expect((screen.getByLabelText("Secret access key") as HTMLInputElement).value).toBe(secret);
    else expect(screen.queryByLabelText("Secret access key")).toBeNull();
    expect(sonner.error).toHaveBeenCalledTimes(toasted ? 1 : 0);
    if (toasted) expect(sonner.error.mock.calls[0][0]).toBe("Keyring locked.");
  });

  it("reads the AWS CLI files only for kinds that name a profile, and offers their names", async () => {
    const d = open({ type: "profile" });
    renderWithProviders(<ProfileEditorDialog request={d} />);
    await act(async () => {});
    expect(callsOf("discover_aws_cli_profiles")).toEqual([]);
    await choose("Authentication", "AWS IAM Identity Center (SSO)");
    await waitFor(() => expect(callsOf("discover_aws_cli_profiles")).toHaveLength(1));
    const field = screen.getByLabelText("AWS CLI profile") as HTMLInputElement;
    await waitFor(() =>
      expect([...(field.list?.options ?? [])].map((o) => o.value)).toEqual(["dev", "ops"]),
    );
    expect(screen.getByText("aws sso login --profile <name>")).toBeTruthy();
    type("AWS CLI profile", "dev");
    expect(screen.getByText("aws sso login --profile dev")).toBeTruthy();
    expect(footerMessage()).toBe("Enter a name.");
    expect(screen.queryByLabelText("Access key ID")).toBeNull();
  });
});

describe("DeleteProfileDialog", () => {
  it("deletes, leaves the open connection and closes; a failure keeps the dialog", async () => {
    useNavigationStore.setState({ location: { profileId: "p1", bucket: "b", prefix: "" } });
    const pending = deferred<null>();
    fake.handlers.delete_profile = () => pending.promise;
    const d = open({ type: "delete-profile", profileId: "p1" });
    renderWithProviders(<DeleteProfileDialog profileId="p1" request={d} />);
    await screen.findByRole("heading", { name: "Delete “Store”?" });
    expect(screen.getByText(/and its access keys/)).toBeTruthy();
    fireEvent.click(button("Delete"));
    await waitFor(() => expect(button("Delete").disabled).toBe(true));
    expect(button("Cancel").disabled).toBe(true);
    await act(async () => pending.resolve(null));
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(useNavigationStore.getState().location).toEqual(startLocation);
    expect(sonner.success).toHaveBeenCalledWith("Deleted “Store”", { description: undefined });

    cleanup();
    fake.handlers.delete_profile = () => Promise.reject(apiError("Local database error.", "database"));
    const again = open({ type: "delete-profile", profileId: "p2" });
    renderWithProviders(<DeleteProfileDialog profileId="p2" request={again} />);
    await screen.findByText("The connection will be removed. Nothing in the bucket, and none of your AWS CLI files, are affected.");
    fireEvent.click(button("Delete"));
    await waitFor(() => expect(sonner.error).toHaveBeenCalledWith("Could not delete the connection", expect.anything()));
    expect(useUiStore.getState().dialog).toBe(again);
  });
});

describe("GroupDialog", () => {
  it.each<[string, string | undefined, string, string]>([
    ["creates a group", undefined, "New group", "Create"],
    ["renames a group, keeping its collapsed state", "g1", "Rename group", "Save"],
  ])("%s", async (_n, groupId, title, submit) => {
    fake.handlers.save_group = (a) => ({ id: "g", ...(a.group as object) });
    const d = open({ type: "group", groupId });
    renderWithProviders(<GroupDialog groupId={groupId} request={d} />);
    await screen.findByRole("heading", { name: title });
    await waitFor(() => expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe(groupId ? "Work" : ""));
    type("Name", "   ");
    expect(button(submit).disabled).toBe(true);
    type("Name", " Team ");
    fireEvent.click(button(submit));
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(callsOf("save_group")).toEqual([{ group: { id: groupId ?? null, name: " Team ", collapsed: !!groupId } }]);
  });
});

describe("AwsCliImportDialog", () => {
  it("lists the files and profiles, marks added ones, and adds the ticked ones in order", async () => {
    fake.handlers.import_aws_cli_profiles = (a) => (a.items as unknown[]).map((_, i) => ({ ...stored, id: `c${i}` }));
    const d = open({ type: "aws-cli" });
    renderWithProviders(<AwsCliImportDialog request={d} />);
    await screen.findByText((_, el) => el?.tagName === "P" && el.textContent === "/home/u/.aws/config · /home/u/.aws/credentials (not found)");
    expect(screen.getByText("SSO · eu-west-1")).toBeTruthy();
    expect(screen.getByText("Assume role · via dev · https://s3.local")).toBeTruthy();
    expect(screen.getAllByText("Already added")).toHaveLength(1);
    expect(button("Add").disabled).toBe(true);
    // A profile the import would refuse says why and cannot be ticked.
    expect(screen.getByText("Can't be imported: The name contains white space.")).toBeTruthy();
    const refused = screen.getByRole("checkbox", { name: "Import my\u2028ops" }) as HTMLButtonElement;
    expect(refused.disabled).toBe(true);
    fireEvent.click(refused);
    fireEvent.click(screen.getByText("Can't be imported: The name contains white space."));
    expect(refused.getAttribute("aria-checked")).toBe("false");
    // A press on a profile's name or its line ticks it, as one on its box does.
    fireEvent.click(screen.getByText("ops"));
    expect(screen.getByRole("checkbox", { name: "Import ops" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByText("SSO · eu-west-1"));
    fireEvent.click(button("Add 2"));
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(callsOf("import_aws_cli_profiles")).toEqual([{ items: [{ name: "dev" }, { name: "ops" }] }]);
    expect(sonner.success).toHaveBeenCalledWith("Added 2 connections", {
      description: "They reference your AWS CLI profiles; no secrets were copied.",
    });
  });
});

describe("testHeadline", () => {
  const step = (id: string, label: string, status: string) => ({ id, label, status, message: "m" }) as ConnectionTestResult["steps"][number];
  const result = (summary: string, ok: boolean, steps: ConnectionTestResult["steps"]): ConnectionTestResult => ({
    ok, summary, region: "r", identityArn: null, bucketCount: null, bucketRegion: null, steps,
  });
  it.each<[string, ConnectionTestResult, string]>([
    ["a working connection keeps its summary", result("Connection works.", true, [step("credentials", "Load credentials", "ok")]), "Connection works."],
    [
      "an unreachable endpoint names the failed listing, not bucket permissions",
      result("Could not list buckets. Enter a bucket you have access to and test again.", false, [
        step("credentials", "Load credentials", "ok"),
        step("identity", "Verify identity (STS)", "skipped"),
        step("list-buckets", "List buckets", "failed"),
        step("bucket", "Open a bucket", "skipped"),
      ]),
      "List buckets failed.",
    ],
    [
      "a denied listing keeps the summary",
      result("Could not list buckets. Enter a bucket you have access to and test again.", false, [step("list-buckets", "List buckets", "denied")]),
      "Could not list buckets. Enter a bucket you have access to and test again.",
    ],
    ["rejected keys keep their summary", result("The credentials were rejected.", false, [step("identity", "Verify identity (STS)", "failed")]), "The credentials were rejected."],
  ])("%s", (_n, r, text) => {
    expect(testHeadline(r)).toBe(text);
  });
});
