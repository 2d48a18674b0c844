import { useState, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Check, ExternalLink, KeyRound, X } from "lucide-react";
import { api } from "../lib/api";
import { toastError, toastSuccess } from "../lib/toast";
import type { AppSettings, ConnectionTestResult, SecuritySettings, StartupAction, ThemePreference, TransferSettings } from "../lib/types";
import { Button } from "../components/ui/button";
import { Switch } from "../components/ui/form";
import { WithTooltip } from "../components/ui/tooltip";
import { ChoiceSelect } from "../components/ui/select";
import { TestResultView } from "../components/TestResultView";
import { ProfileBadge } from "../components/ProfileBadge";
import { profileSubtitle } from "../lib/profiles";
import { useAppInfo, useProfiles } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import { useUiStore } from "../state/ui";
import { NumberSetting, SettingRow } from "./rows";
import { UpdateCheck } from "./UpdatePanel";

export type Edit = (change: (s: AppSettings) => void) => void;
export interface PageProps {
  settings: AppSettings;
  edit: Edit;
}

export const languageOptions = [{ code: "en", label: "English" }];

export const transferDefaults: TransferSettings = {
  concurrency: 3,
  multipartThresholdMib: 32,
  partSizeMib: 16,
  partConcurrency: 4,
  maxRetries: 3,
  localConflict: "ask",
  remoteConflict: "ask",
  ignoreSystemFiles: true,
};
const securityDefaults: SecuritySettings = { clipboardClearSecs: 60, presignDefaultSecs: 3600 };

function Choice<T extends string>({ label, value, options, onChange }: { label: string; value: T; options: [T, string][]; onChange: (v: T) => void }) {
  return <ChoiceSelect aria-label={label} className="w-64" value={value} onChange={onChange} choices={options} />;
}

const Note = ({ children }: { children: ReactNode }) => <p className="pt-3 text-[12px] text-muted-foreground">{children}</p>;

const uiFlag = (s: AppSettings, key: string, fallback: boolean) => {
  const v = s.ui?.[key];
  return typeof v === "boolean" ? v : fallback;
};

export function GeneralSettingsPage({ settings, edit }: PageProps) {
  const qc = useQueryClient();
  const info = useAppInfo().data;
  const folder = settings.downloadDir || info?.defaultDownloadDir || null;
  const choose = async () => {
    try {
      const picked = await api.pickDownloadFolder(true);
      if (!picked) return;
      await qc.invalidateQueries({ queryKey: queryKeys.settings() });
      toastSuccess("Download folder updated");
    } catch (e) {
      toastError(e);
    }
  };
  const setUi = (key: string, on: boolean) => edit((s) => void (s.ui = { ...s.ui, [key]: on }));
  return (
    <>
      <SettingRow label="Appearance">
        <Choice<ThemePreference>
          label="Appearance"
          value={settings.theme ?? "system"}
          options={[
            ["system", "Match system"],
            ["light", "Light"],
            ["dark", "Dark"],
          ]}
          onChange={(theme) => edit((s) => void (s.theme = theme))}
        />
      </SettingRow>
      <SettingRow label="Language" hint="Only English is available for now. Dates, times and numbers follow your system's region settings.">
        <Choice
          label="Language"
          value={settings.language ?? "en"}
          options={languageOptions.map((l) => [l.code, l.label] as [string, string])}
          onChange={(language) => edit((s) => void (s.language = language))}
        />
      </SettingRow>
      <SettingRow label="On startup">
        <Choice<StartupAction>
          label="On startup"
          value={settings.startup ?? "restore-last-location"}
          options={[
            ["restore-last-location", "Reopen the last location"],
            ["open-default-profile", "Open the default connection"],
            ["show-welcome", "Show the welcome screen"],
          ]}
          onChange={(startup) => edit((s) => void (s.startup = startup))}
        />
      </SettingRow>
      <SettingRow label="Recent buckets" hint="How many recently visited buckets to remember (0 turns this off).">
        <NumberSetting
          label="Recent buckets"
          value={settings.recentLimit ?? 20}
          min={0}
          max={100}
          onChange={(n) => edit((s) => void (s.recentLimit = n))}
        />
      </SettingRow>
      <SettingRow label="Download folder">
        <WithTooltip label={folder ?? "Not set"}>
          <span className="min-w-0 truncate text-[13px] text-muted-foreground" data-testid="download-folder">
            {folder ?? "Not set"}
          </span>
        </WithTooltip>
        <Button variant="outline" size="sm" onClick={choose}>
          Choose…
        </Button>
      </SettingRow>
      <SettingRow label="Show storage class column">
        <Switch aria-label="Show storage class column" checked={uiFlag(settings, "showStorageClass", true)} onCheckedChange={(on) => setUi("showStorageClass", on)} />
      </SettingRow>
      <SettingRow label="Show selection checkboxes">
        <Switch aria-label="Show selection checkboxes" checked={uiFlag(settings, "showCheckboxes", false)} onCheckedChange={(on) => setUi("showCheckboxes", on)} />
      </SettingRow>
    </>
  );
}

export function ConnectionsSettingsPage() {
  const qc = useQueryClient();
  const { data } = useProfiles();
  const openDialog = useUiStore((s) => s.openDialog);
  const [results, setResults] = useState<Record<string, ConnectionTestResult>>({});
  const [testing, setTesting] = useState<Record<string, boolean>>({});
  const profiles = data?.profiles ?? [];
  const current = profiles.find((p) => p.isDefault)?.id ?? "none";
  const setDefault = async (id: string) => {
    try {
      await api.setDefaultProfile(id === "none" ? null : id);
    } catch (e) {
      toastError(e);
    }
    void qc.invalidateQueries({ queryKey: queryKeys.profiles() });
  };
  const test = async (id: string) => {
    setTesting((t) => ({ ...t, [id]: true }));
    try {
      const r = await api.testConnection({ profileId: id });
      setResults((all) => ({ ...all, [id]: r }));
    } catch (e) {
      toastError(e);
      setResults(({ [id]: _gone, ...rest }) => rest);
    } finally {
      setTesting((t) => ({ ...t, [id]: false }));
    }
  };
  return (
    <>
      <SettingRow label="Default connection" hint="Opened at startup when that option is selected.">
        <Choice
          label="Default connection"
          value={current}
          options={[["none", "None"], ...profiles.map((p) => [p.id, p.name] as [string, string])]}
          onChange={setDefault}
        />
      </SettingRow>
      <SettingRow label="Credential storage" hint="Where access keys you enter are kept.">
        <span className="flex items-center gap-1.5 text-[13px]">
          <KeyRound className="size-4 text-muted-foreground" aria-hidden />
          {data?.credentialStore ?? "System credential store"}
        </span>
      </SettingRow>
      <SettingRow label="Import and export">
        <Button variant="outline" size="sm" onClick={() => openDialog({ type: "import" })}>
          Import…
        </Button>
        <Button variant="outline" size="sm" onClick={() => openDialog({ type: "export" })}>
          Export…
        </Button>
        <Button variant="outline" size="sm" onClick={() => openDialog({ type: "aws-cli" })}>
          From AWS CLI…
        </Button>
      </SettingRow>
      <div className="grid gap-2 py-3">
        <p className="text-[13px] font-medium">Test connections</p>
        <ul className="grid gap-2" aria-label="Test connections">
          {profiles.map((p) => {
            const r = results[p.id];
            return (
              <li key={p.id} className="grid gap-1.5" aria-label={p.name}>
                <div className="flex items-center gap-2">
                  <ProfileBadge profile={p} />
                  <div className="min-w-0 flex-1">
                    <p className="truncate text-[13px]">{p.name}</p>
                    <p className="truncate text-[12px] text-muted-foreground">{profileSubtitle(p)}</p>
                  </div>
                  {r && (r.ok ? <Check className="size-4 text-green-600" aria-label="Passed" /> : <X className="size-4 text-destructive" aria-label="Failed" />)}
                  <Button variant="outline" size="sm" disabled={!!testing[p.id]} onClick={() => test(p.id)}>
                    {testing[p.id] ? "Testing…" : "Test"}
                  </Button>
                </div>
                {r && <TestResultView result={r} />}
              </li>
            );
          })}
        </ul>
      </div>
    </>
  );
}

export function TransfersSettingsPage({ settings, edit }: PageProps) {
  const t = { ...transferDefaults, ...settings.transfers };
  const set = <K extends keyof TransferSettings>(key: K, value: TransferSettings[K]) =>
    edit((s) => void (s.transfers = { ...transferDefaults, ...s.transfers, [key]: value }));
  const num = (label: string, key: keyof TransferSettings, min: number, max: number, hint?: string, suffix?: string) => (
    <SettingRow label={label} hint={hint}>
      <NumberSetting label={label} value={t[key] as number} min={min} max={max} suffix={suffix} onChange={(n) => set(key, n as never)} />
    </SettingRow>
  );
  return (
    <>
      {num("Simultaneous transfers", "concurrency", 1, 16, "Files transferred at the same time.")}
      {num("Multipart threshold", "multipartThresholdMib", 5, 5120, "Files this size or larger are uploaded in parts.", "MiB")}
      {num("Part size", "partSizeMib", 5, 512, "Raised automatically for very large files to stay within S3's 10,000-part limit.", "MiB")}
      {num("Parallel parts per file", "partConcurrency", 1, 16)}
      {num("Automatic retries", "maxRetries", 0, 10, "For network errors and throttling, with exponential backoff and jitter.")}
      <SettingRow label="When a downloaded file exists">
        <Choice<TransferSettings["localConflict"]>
          label="When a downloaded file exists"
          value={t.localConflict}
          options={[
            ["ask", "Ask every time"],
            ["rename", "Keep both"],
            ["skip", "Skip"],
            ["overwrite", "Replace"],
          ]}
          onChange={(v) => set("localConflict", v)}
        />
      </SettingRow>
      <SettingRow label="When an uploaded object exists">
        <Choice<TransferSettings["remoteConflict"]>
          label="When an uploaded object exists"
          value={t.remoteConflict}
          options={[
            ["ask", "Ask every time"],
            ["skip", "Skip"],
            ["overwrite", "Replace"],
          ]}
          onChange={(v) => set("remoteConflict", v)}
        />
      </SettingRow>
      <SettingRow label="Skip system files" hint=".DS_Store, Thumbs.db and desktop.ini when uploading folders.">
        <Switch aria-label="Skip system files" checked={t.ignoreSystemFiles} onCheckedChange={(on) => set("ignoreSystemFiles", on)} />
      </SettingRow>
      <Note>
        Uploads stream from disk and downloads stream to disk, so memory use stays small regardless of file size. Interrupted downloads resume within
        the same transfer (guarded by the object's ETag); failed or cancelled transfers restart from the beginning when retried. Bandwidth limiting is
        not available.
      </Note>
    </>
  );
}

export function SecuritySettingsPage({ settings, edit }: PageProps) {
  const qc = useQueryClient();
  const info = useAppInfo().data;
  const sec = { ...securityDefaults, ...settings.security };
  const set = (change: Partial<SecuritySettings>) => edit((s) => void (s.security = { ...securityDefaults, ...s.security, ...change }));
  const clear = async () => {
    try {
      await api.clearRecentActivity();
      await qc.invalidateQueries({ queryKey: queryKeys.locations() });
      toastSuccess("Recent activity cleared", "Recent buckets, the last location, finished transfers and temporary opened files were removed.");
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <>
      <SettingRow
        label="Credential storage mode"
        hint="Access keys are stored only in the operating system's credential store, never in Ostrel's database or settings."
      >
        <span className="flex items-center gap-1.5 text-[13px]">
          {info?.credentialStoreAvailable ? (
            <Check className="size-4 text-green-600" aria-label="Available" />
          ) : (
            <X className="size-4 text-destructive" aria-label="Unavailable" />
          )}
          {info?.credentialStore}
          {info && !info.credentialStoreAvailable && <span className="text-destructive">— unavailable</span>}
        </span>
      </SettingRow>
      <SettingRow label="Clear clipboard after" hint="After copying a share link or a revealed key. 0 disables.">
        <NumberSetting
          label="Clear clipboard after"
          value={sec.clipboardClearSecs}
          min={0}
          max={3600}
          suffix="seconds"
          onChange={(n) => set({ clipboardClearSecs: n })}
        />
      </SettingRow>
      <SettingRow label="Default share link expiry">
        <NumberSetting
          label="Default share link expiry"
          value={Math.round(sec.presignDefaultSecs / 60)}
          min={1}
          max={10080}
          suffix="minutes"
          onChange={(n) => set({ presignDefaultSecs: n * 60 })}
        />
      </SettingRow>
      <SettingRow label="Recent activity">
        <Button variant="outline" size="sm" onClick={clear}>
          Clear recent activity
        </Button>
      </SettingRow>
      <Note>
        Ostrel sends no telemetry. TLS certificates are always verified. Secrets are kept in your operating system's credential store, never in
        Ostrel's database or settings.
      </Note>
    </>
  );
}

const openLink = (target: string) => void api.openExternal(target).catch((e) => toastError(e));

const releaseNotes = (
  <Button variant="link" size="xs" className="h-auto p-0" onClick={() => openLink("releases")}>
    Release notes
  </Button>
);

export function UpdatesSettingsPage({ settings, edit }: PageProps) {
  const info = useAppInfo().data;
  const version = (
    <SettingRow label="Current version">
      <span className="text-[13px]">Ostrel {info?.version}</span>
    </SettingRow>
  );
  // The update controls wait for the answer that says whether this build can update itself.
  if (!info) return version;
  if (!info.updaterConfigured)
    return (
      <>
        {version}
        <Note>
          Updates are not available in this build: it was made without the key that verifies them, so it cannot check for or install
          them. Get new versions the way you got this one.{" "}
          {releaseNotes}
        </Note>
      </>
    );
  return (
    <>
      {version}
      <SettingRow label="Check automatically" hint="Checks once at startup. Updates are only installed when you choose to.">
        <Switch
          aria-label="Check automatically"
          checked={settings.updates?.autoCheck ?? true}
          onCheckedChange={(on) => edit((s) => void (s.updates = { channel: "stable", ...s.updates, autoCheck: on }))}
        />
      </SettingRow>
      <SettingRow label="Release channel">
        <span className="text-[13px]">Stable</span>
      </SettingRow>
      <UpdateCheck />
      <Note>
        Updates are downloaded from the Ostrel release server and checked against the program's signing key before anything is installed; an update
        whose signature is missing or invalid is rejected.{" "}
        {releaseNotes}
      </Note>
    </>
  );
}

export function AboutPage() {
  const info = useAppInfo().data;
  const rows: [string, string | undefined][] = [
    ["Version", info?.version],
    ["Desktop shell", info?.shellVersion],
    ["Platform", info ? `${info.os} (${info.arch})` : undefined],
  ];
  return (
    <div className="grid gap-4 py-3">
      <div>
        <p className="text-2xl font-bold">{info?.name ?? "Ostrel"}</p>
        <p className="text-[13px] text-muted-foreground">A desktop client for Amazon S3 and S3-compatible storage.</p>
      </div>
      <dl className="grid grid-cols-[max-content_1fr] gap-x-6 gap-y-1 text-[13px]">
        {rows.map(([k, v]) => (
          <div key={k} className="contents">
            <dt className="text-muted-foreground">{k}</dt>
            <dd>{v ?? "—"}</dd>
          </div>
        ))}
        <dt className="text-muted-foreground">Data folder</dt>
        <dd className="selectable break-all select-text">{info?.dataDir ?? "—"}</dd>
      </dl>
      <div className="flex flex-wrap gap-2">
        {(
          [
            ["Website", "website"],
            ["Downloads", "releases"],
            ["Contact support", "contact"],
          ] as const
        ).map(([label, target]) => (
          <Button key={target} variant="outline" size="sm" onClick={() => openLink(target)}>
            <ExternalLink aria-hidden /> {label}
          </Button>
        ))}
      </div>
    </div>
  );
}
