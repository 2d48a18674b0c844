import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";

const sonner = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock("sonner", () => ({ toast: sonner }));
// Whole dialogs driven through several selections take seconds on a loaded machine.
vi.setConfig({ testTimeout: 20_000 });

import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { renderWithProviders } from "../test/render";
import { button, choose, open, type } from "../test/dialog";
import { useUiStore } from "../state/ui";
import type { ImportPreview, Profile, ProfilePreview } from "../lib/types";
import { passwordStrength } from "./password";
import { ExportDialog } from "./ExportDialog";
import { buildDecisions, ImportDialog, previewDetail, summaryText, unlockSlowText } from "./ImportDialog";

const hint = { accessKeyIdHint: "AKIA…MPLE", hasSessionToken: false };
const profile = (id: string, name: string, extra: Partial<Profile> = {}): Profile => ({
  id,
  name,
  region: null,
  endpoint: null,
  auth: { type: "static" },
  defaultBucket: null,
  defaultPrefix: null,
  groupId: null,
  color: null,
  credentialHint: hint,
  ...extra,
});
const profiles = [
  profile("a", "Alpha"),
  profile("b", "Beta", { auth: { type: "sso", profileName: "dev" }, credentialHint: null }),
  profile("c", "Gamma", { auth: { type: "assume-role", source: { type: "static" } } }),
];
const apiError = (message: string, code = "invalid_input") => ({ code, message, retryable: false });

let fake: FakeBridge;
beforeEach(() => {
  vi.clearAllMocks();
  fake = installFakeBridge({
    list_profiles: () => ({ profiles, groups: [], activeIds: [] }),
    list_locations: () => ({ favorites: [], recents: [] }),
    cancel_import: () => null,
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

const value = (label: string) => (screen.getByLabelText(label) as HTMLInputElement).value;
const callsOf = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("passwordStrength", () => {
  it.each<[string, number, string]>([
    ["", 0, "Too short"],
    ["Ab1!Ab1!x", 3, "Too short"],
    ["abcdefghij", 1, "Weak"],
    ["abcdefghijklmnop", 2, "Fair"],
    ["abcdefghi1", 2, "Fair"],
    ["Abcdefghi1", 3, "Good"],
    ["Abcdefgh1!", 4, "Strong"],
    ["Abcdefgh1!Abcdef", 5, "Very strong"],
    ["ÄÖÜäöüßéèêà", 2, "Fair"],
    ["😀".repeat(9), 1, "Too short"],
    ["😀".repeat(10), 2, "Fair"],
  ])("%j scores %i, %s", (pw, score, label) => {
    expect(passwordStrength(pw)).toEqual({ score, label });
  });
});

describe("ExportDialog", () => {
  async function openEncrypted(ids?: string[]) {
    const d = open({ type: "export", profileIds: ids });
    renderWithProviders(<ExportDialog profileIds={ids} request={d} />);
    await screen.findByRole("checkbox", { name: "Export Gamma" });
    fireEvent.click(screen.getByRole("radio", { name: "Encrypted backup" }));
    return d;
  }

  it("selects every connection once the list arrives, and toggles all or none", async () => {
    const d = open({ type: "export" });
    renderWithProviders(<ExportDialog request={d} />);
    const gamma = await screen.findByRole("checkbox", { name: "Export Gamma" });
    await waitFor(() => expect(gamma.getAttribute("aria-checked")).toBe("true"));
    fireEvent.click(button("Select none"));
    expect(gamma.getAttribute("aria-checked")).toBe("false");
    expect(button("Export…").disabled).toBe(true);
    fireEvent.click(button("Select all"));
    expect(button("Export…").disabled).toBe(false);
  });

  it.each<[string, string, string, boolean, string]>([
    ["9 characters, matching", "Abcdef1!x", "Abcdef1!x", true, "Too short"],
    ["10 characters, not matching", "Abcdefgh1!", "Abcdefgh1?", true, "Strong"],
    ["10 characters, matching", "Abcdefgh1!", "Abcdefgh1!", false, "Strong"],
    ["16 lower-case letters, matching", "abcdefghijklmnop", "abcdefghijklmnop", false, "Fair"],
    ["9 emoji (18 UTF-16 units), matching", "😀".repeat(9), "😀".repeat(9), true, "Too short"],
  ])("a password of %s", async (_n, pw, confirm, disabled, label) => {
    await openEncrypted(["a"]);
    expect(screen.getByTestId("strength-label").textContent).toBe("At least 10 characters");
    type("Backup password", pw);
    type("Confirm password", confirm);
    expect(button("Export…").disabled).toBe(disabled);
    expect(screen.getByTestId("strength-label").textContent).toBe(label);
    expect(!!screen.queryByText("Passwords don't match.")).toBe(pw !== confirm);
  });

  it("offers keys only for connections that keep them, and sends keys only of exported ones", async () => {
    fake.handlers.export_backup = () => ({ path: "/tmp/x.ostrel.enc", profiles: 2, credentials: 1 });
    const d = await openEncrypted();
    expect(screen.queryByRole("checkbox", { name: "Include keys of Beta" })).toBeNull();
    fireEvent.click(screen.getByRole("checkbox", { name: "Include keys of Alpha" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Include keys of Gamma" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Export Gamma" }));
    expect((screen.getByRole("checkbox", { name: "Include keys of Gamma" }) as HTMLButtonElement).disabled).toBe(true);
    type("Backup password", "correct horse battery");
    type("Confirm password", "correct horse battery");
    fireEvent.click(button("Export…"));
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(callsOf("export_backup")).toEqual([
      {
        args: {
          profileIds: ["a", "b"],
          includePreferences: true,
          includeFavorites: true,
          includeCredentialsFor: ["a"],
          password: "correct horse battery",
          passwordConfirmation: "correct horse battery",
        },
      },
    ]);
    expect(sonner.success).toHaveBeenCalledWith("Exported 2 connections", {
      description: "1 with credentials, encrypted. Saved to /tmp/x.ostrel.enc",
    });
    expect(d).toBeTruthy();
  });

  it.each<[string, () => unknown, boolean]>([
    ["a cancelled save dialog stays open without a toast", () => null, false],
    ["a refused backup stays open with the reason", () => Promise.reject(apiError("The passwords do not match.")), true],
  ])("%s, with the passwords emptied", async (_n, answer, toasted) => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    fake.handlers.export_backup = async () => {
      await gate;
      return answer();
    };
    const d = await openEncrypted(["a"]);
    type("Backup password", "correct horse battery");
    type("Confirm password", "correct horse battery");
    fireEvent.click(button("Export…"));
    await waitFor(() => expect(button("Cancel").disabled).toBe(true));
    expect(useUiStore.getState().dialogBusy).toBe(true);
    await act(async () => release());
    await waitFor(() => expect(value("Backup password")).toBe(""));
    expect(value("Confirm password")).toBe("");
    expect(useUiStore.getState().dialog).toBe(d);
    expect(useUiStore.getState().dialogBusy).toBe(false);
    expect(sonner.error).toHaveBeenCalledTimes(toasted ? 1 : 0);
    if (toasted) expect(sonner.error).toHaveBeenCalledWith("Export failed", expect.objectContaining({ description: "The passwords do not match." }));
    expect(sonner.success).not.toHaveBeenCalled();
  });

  it("switching back to the profiles file keeps the typed passwords but sends neither", async () => {
    fake.handlers.export_profiles = () => ({ path: "/tmp/p.ostrel.json", profiles: 1, credentials: 0 });
    await openEncrypted(["a"]);
    type("Backup password", "short");
    fireEvent.click(screen.getByRole("radio", { name: "Profiles file" }));
    fireEvent.click(screen.getByRole("radio", { name: "Encrypted backup" }));
    expect(value("Backup password")).toBe("short");
    fireEvent.click(screen.getByRole("radio", { name: "Profiles file" }));
    fireEvent.click(button("Export…"));
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(callsOf("export_profiles")).toEqual([{ args: { profileIds: ["a"], includePreferences: true, includeFavorites: true } }]);
    expect(sonner.success).toHaveBeenCalledWith("Exported 1 connection", { description: "Saved to /tmp/p.ostrel.json" });
  });
});

const incoming = (id: string, name: string, conflict: ProfilePreview["conflict"], extra: Partial<ProfilePreview> = {}): ProfilePreview => ({
  id,
  name,
  region: null,
  endpoint: null,
  authType: "static",
  cliProfileName: null,
  hasCredentials: false,
  needsCredentials: false,
  groupName: null,
  conflict,
  ...extra,
});
const preview: ImportPreview = {
  kind: "backup",
  schemaVersion: 1,
  exportedAt: "2026-01-02T03:04:05Z",
  appVersion: "1.2.0",
  groupCount: 0,
  favoriteCount: 1,
  hasPreferences: true,
  warnings: ["One group was renamed."],
  profiles: [
    incoming("x1", "Same", { type: "same-id", existingId: "a", existingName: "Alpha" }),
    incoming("x2", "Twin", { type: "equivalent", existingId: "b", existingName: "Beta" }),
    incoming("x3", "Gamma", { type: "same-name", existingId: "c", existingName: "Gamma" }),
    incoming("x4", "Fresh", { type: "none" }, { endpoint: "https://s3.local:9000", groupName: "Work", hasCredentials: true }),
  ],
};

describe("import helpers", () => {
  it.each<[string, Partial<ProfilePreview>, string]>([
    ["default region", {}, "Access key · default region"],
    ["region, group and keys", { region: "eu-west-1", groupName: "Work", hasCredentials: true }, "Access key · eu-west-1 · Work · includes keys"],
    ["endpoint host and missing keys", { endpoint: "https://s3.local:9000/x", region: "r", needsCredentials: true }, "Access key · s3.local:9000 · keys must be entered after import"],
    ["a CLI profile", { authType: "sso", cliProfileName: "dev" }, "AWS IAM Identity Center (SSO) (dev) · default region"],
  ])("detail line: %s", (_n, extra, text) => {
    expect(previewDetail(incoming("i", "n", { type: "none" }, extra))).toBe(text);
  });

  it("builds one decision per incoming connection in order, renames untrimmed, targets the existing one", () => {
    expect(
      buildDecisions(preview, { x1: "replace", x2: "merge", x3: "rename", x4: "skip" }, { x3: " Gamma 2 " }),
    ).toEqual([
      { incomingId: "x1", action: "replace", targetId: "a" },
      { incomingId: "x2", action: "merge", targetId: "b" },
      { incomingId: "x3", action: "rename", newName: " Gamma 2 " },
      { incomingId: "x4", action: "skip" },
    ]);
  });

  it.each<[string, Partial<Parameters<typeof summaryText>[0]>, string]>([
    ["counts only", {}, "1 added, 2 replaced, 0 merged, 3 skipped."],
    ["one key set, one favorite", { credentialsStored: 1, favoritesImported: 1 }, "1 added, 2 replaced, 0 merged, 3 skipped. 1 set of keys saved to your credential store. 1 favorite imported."],
    ["several", { credentialsStored: 2, favoritesImported: 3 }, "1 added, 2 replaced, 0 merged, 3 skipped. 2 sets of keys saved to your credential store. 3 favorites imported."],
  ])("summary: %s", (_n, extra, text) => {
    const s = { imported: 1, replaced: 2, merged: 0, skipped: 3, credentialsStored: 0, favoritesImported: 0, preferencesImported: false, profileIds: [], ...extra };
    expect(summaryText(s)).toBe(text);
  });
});

describe("ImportDialog", () => {
  it("unlocks an encrypted file, offers the password again after a wrong one, and starts every row at its default", async () => {
    fake.handlers.pick_import_file = () => ({ token: "t1", fileName: "b.ostrel.enc", encrypted: true });
    let tries = 0;
    fake.handlers.preview_import = () =>
      ++tries === 1
        ? Promise.reject(apiError("The password is incorrect, or the backup file has been modified or corrupted.", "wrong_password"))
        : preview;
    const d = open({ type: "import" });
    renderWithProviders(<ImportDialog request={d} />);
    fireEvent.click(button("Choose file…"));
    await screen.findByText("b.ostrel.enc is encrypted");
    expect(button("Unlock").disabled).toBe(true);
    type("Backup password", "wrong");
    fireEvent.click(button("Unlock"));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "The password is incorrect, or the backup file has been modified or corrupted.",
    );
    expect(value("Backup password")).toBe("");
    type("Backup password", "right password");
    fireEvent.click(button("Unlock"));
    await screen.findByText("Already imported as “Alpha”");
    expect(callsOf("preview_import")).toEqual([
      { token: "t1", password: "wrong" },
      { token: "t1", password: "right password" },
    ]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("Same settings as “Beta”")).toBeTruthy();
    expect(screen.getByText("Name in use")).toBeTruthy();
    expect(screen.getByText("New")).toBeTruthy();
    expect(screen.getByText("One group was renamed.")).toBeTruthy();
    const actions = ["Same", "Twin", "Gamma", "Fresh"].map((n) => screen.getByLabelText(`Action for ${n}`).textContent);
    expect(actions).toEqual(["Skip", "Skip", "Import with new name", "Import"]);
    expect(value("New name")).toBe("Gamma (imported)");
    expect(screen.getByText("Import 1 favorite")).toBeTruthy();
    expect(screen.getByRole("checkbox", { name: "Replace my preferences" }).getAttribute("aria-checked")).toBe("false");
    expect(button("Import 2").disabled).toBe(false);
  });

  it("applies the decisions, shows the summary, and does not cancel the applied import on close", async () => {
    fake.handlers.pick_import_file = () => ({ token: "t2", fileName: "p.ostrel.json", encrypted: false });
    fake.handlers.preview_import = () => ({ ...preview, kind: "profiles" });
    let fail = true;
    fake.handlers.apply_import = () =>
      fail
        ? Promise.reject(apiError("The profile to replace no longer exists."))
        : { imported: 1, replaced: 1, merged: 0, skipped: 2, credentialsStored: 1, favoritesImported: 1, preferencesImported: false, profileIds: [] };
    const d = open({ type: "import" });
    renderWithProviders(<ImportDialog request={d} />);
    fireEvent.click(button("Choose file…"));
    await screen.findByText("Name in use");
    expect(callsOf("preview_import")).toEqual([{ token: "t2", password: null }]);
    await choose("Action for Same", "Replace “Alpha”");
    await choose("Action for Gamma", "Skip");
    await choose("Action for Fresh", "Skip");
    await choose("Action for Twin", "Skip");
    expect(button("Import 1").disabled).toBe(false);
    await choose("Action for Same", "Skip");
    expect(button("Import 0").disabled).toBe(true);
    await choose("Action for Same", "Replace “Alpha”");
    await choose("Action for Fresh", "Import");
    fireEvent.click(button("Import 2"));
    await waitFor(() => expect(sonner.error).toHaveBeenCalledWith("Import failed. Nothing was changed.", expect.anything()));
    expect(screen.getByLabelText("Action for Same").textContent).toBe("Replace “Alpha”");
    fail = false;
    fireEvent.click(button("Import 2"));
    await screen.findByText("Import complete");
    expect(callsOf("apply_import")[1]).toEqual({
      token: "t2",
      decisions: [
        { incomingId: "x1", action: "replace", targetId: "a" },
        { incomingId: "x2", action: "skip" },
        { incomingId: "x3", action: "skip" },
        { incomingId: "x4", action: "import" },
      ],
      options: { importPreferences: false, importFavorites: true },
    });
    fireEvent.click(button("Done"));
    expect(useUiStore.getState().dialog).toBeNull();
    expect(callsOf("cancel_import")).toEqual([]);
  });

  it.each<[string, () => unknown, string | null]>([
    ["a cancelled picker changes nothing", () => null, null],
    ["a refused file shows its reason", () => Promise.reject(apiError("The file is too large to be an Ostrel profile file.", "invalid_format")), "The file is too large to be an Ostrel profile file."],
  ])("%s", async (_n, answer, error) => {
    fake.handlers.pick_import_file = answer;
    const d = open({ type: "import" });
    renderWithProviders(<ImportDialog request={d} />);
    fireEvent.click(button("Choose file…"));
    await waitFor(() => expect(callsOf("pick_import_file")).toHaveLength(1));
    await act(async () => {});
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(error);
    expect(button("Choose file…")).toBeTruthy();
  });

  it("a profiles file whose preview fails lets the user choose another file", async () => {
    let first = true;
    fake.handlers.pick_import_file = () => (first ? { token: "bad", fileName: "x.ostrel.json", encrypted: false } : { token: "good", fileName: "p.ostrel.json", encrypted: false });
    fake.handlers.preview_import = (a) =>
      a.token === "bad" ? Promise.reject(apiError("This is not an Ostrel profiles file.", "invalid_format")) : preview;
    const d = open({ type: "import" });
    renderWithProviders(<ImportDialog request={d} />);
    fireEvent.click(button("Choose file…"));
    expect((await screen.findByRole("alert")).textContent).toBe("This is not an Ostrel profiles file.");
    first = false;
    fireEvent.click(await screen.findByRole("button", { name: "Choose another file…" }));
    await screen.findByText("Name in use");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(callsOf("cancel_import")).toEqual([{ token: "bad" }]);
  });

  it("cancelling after a preview forgets the picked file", async () => {
    fake.handlers.pick_import_file = () => ({ token: "t3", fileName: "p.ostrel.json", encrypted: false });
    fake.handlers.preview_import = () => preview;
    const d = open({ type: "import" });
    renderWithProviders(<ImportDialog request={d} />);
    fireEvent.click(button("Choose file…"));
    await screen.findByText("Name in use");
    fireEvent.click(button("Cancel"));
    expect(useUiStore.getState().dialog).toBeNull();
    await waitFor(() => expect(callsOf("cancel_import")).toEqual([{ token: "t3" }]));
  });
  it("says when a backup takes a while to open, and cancels its unlocking", async () => {
    fake.handlers.pick_import_file = () => ({ token: "slow", fileName: "s.ostrel.enc", encrypted: true, slowToOpen: true });
    fake.handlers.preview_import = () => new Promise(() => {});
    const d = open({ type: "import" });
    renderWithProviders(<ImportDialog request={d} />);
    fireEvent.click(button("Choose file…"));
    await screen.findByText("s.ostrel.enc is encrypted");
    expect(screen.getByText(unlockSlowText)).toBeTruthy();
    type("Backup password", "some password");
    fireEvent.click(button("Unlock"));
    await waitFor(() => expect(callsOf("preview_import")).toEqual([{ token: "slow", password: "some password" }]));
    expect(button("Cancel").disabled).toBe(false);
    fireEvent.click(button("Cancel"));
    expect(useUiStore.getState().dialog).toBeNull();
    await waitFor(() => expect(callsOf("cancel_import")).toEqual([{ token: "slow" }]));
  });

  it("says nothing of the time for a backup of ordinary costs", async () => {
    fake.handlers.pick_import_file = () => ({ token: "t1", fileName: "b.ostrel.enc", encrypted: true, slowToOpen: false });
    const d = open({ type: "import" });
    renderWithProviders(<ImportDialog request={d} />);
    fireEvent.click(button("Choose file…"));
    await screen.findByText("b.ostrel.enc is encrypted");
    expect(screen.queryByText(unlockSlowText)).toBeNull();
  });
});
