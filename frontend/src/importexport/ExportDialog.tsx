import { useEffect, useRef, useState } from "react";
import { KeyRound } from "lucide-react";
import { api } from "../lib/api";
import { toastError, toastSuccess } from "../lib/toast";
import type { Profile } from "../lib/types";
import { cn, withMember } from "../lib/utils";
import { useProfiles } from "../state/queries";
import type { DialogType } from "../state/ui";
import { authTypeLabels } from "../lib/profiles";
import { Button } from "../components/ui/button";
import { Checkbox, Input, RadioGroup, RadioGroupItem } from "../components/ui/form";
import { FormDialog } from "../components/FormDialog";
import { useBusy, useClose } from "../components/useDialogWork";
import { Field } from "../components/FormDialog";
import { MIN_BACKUP_PASSWORD, passwordLength, passwordStrength } from "./password";

type Format = "plain" | "encrypted";

// Only keys kept by the program itself can travel in a backup.
export function canCarryKeys(p: Profile): boolean {
  if (!p.credentialHint) return false;
  const auth = p.auth as { type: string; source?: { type?: string } };
  return auth.type === "static" || auth.type === "temporary" || (auth.type === "assume-role" && auth.source?.type === "static");
}

export function StrengthMeter({ password }: { password: string }) {
  const { score, label } = passwordStrength(password);
  const width = password ? Math.max(10, score * 20) : 0;
  const color = score >= 3 ? "bg-success" : score === 2 ? "bg-warning" : "bg-destructive";
  return (
    <div className="flex items-center gap-2">
      <div className="h-1.5 flex-1 overflow-hidden rounded-full bg-muted" aria-hidden>
        <div className={cn("h-full", color)} style={{ width: `${width}%` }} data-testid="strength-bar" />
      </div>
      <span className="w-28 text-right text-[11px] text-muted-foreground" data-testid="strength-label">
        {password ? label : "At least 10 characters"}
      </span>
    </div>
  );
}

export function ExportDialog({ profileIds, request }: { profileIds?: string[]; request: DialogType }) {
  const { data } = useProfiles();
  const profiles = data?.profiles ?? [];
  const [selected, setSelected] = useState<Set<string>>(() => new Set(profileIds ?? profiles.map((p) => p.id)));
  const [format, setFormat] = useState<Format>("plain");
  const [includePreferences, setIncludePreferences] = useState(true);
  const [includeFavorites, setIncludeFavorites] = useState(true);
  const [withKeys, setWithKeys] = useState<Set<string>>(new Set());
  // The passwords live only here and are emptied after every export attempt.
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const close = useClose(request);
  const [busy, run] = useBusy();

  // With no ids given, a list that arrives (or changes size) while nothing is selected selects all.
  const count = profiles.length;
  const seenCount = useRef(count);
  useEffect(() => {
    if (profileIds || seenCount.current === count) return;
    seenCount.current = count;
    setSelected((s) => (s.size === 0 ? new Set(profiles.map((p) => p.id)) : s));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [count, profileIds]);

  const allSelected = count > 0 && profiles.every((p) => selected.has(p.id));
  const encrypted = format === "encrypted";
  const mismatch = confirmation !== "" && confirmation !== password;
  const passwordOk = passwordLength(password) >= MIN_BACKUP_PASSWORD && password === confirmation;
  const disabled = selected.size === 0 || (encrypted && !passwordOk);

  const toggle = (set: (f: (s: Set<string>) => Set<string>) => void, id: string, on: boolean) => set((s) => withMember(s, id, on));

  const submit = () => {
    // Ids in the list's order; keys only for connections that are also exported.
    const ids = profiles.filter((p) => selected.has(p.id)).map((p) => p.id);
    const extra = (profileIds ?? []).filter((id) => selected.has(id) && !ids.includes(id));
    const args = { profileIds: [...ids, ...extra], includePreferences, includeFavorites };
    return run(async () => {
      try {
        const result = encrypted
          ? await api.exportBackup({
              ...args,
              includeCredentialsFor: args.profileIds.filter((id) => withKeys.has(id)),
              password,
              passwordConfirmation: confirmation,
            })
          : await api.exportProfiles(args);
        if (result) {
          const title = `Exported ${result.profiles} connection${result.profiles === 1 ? "" : "s"}`;
          toastSuccess(
            title,
            result.credentials > 0
              ? `${result.credentials} with credentials, encrypted. Saved to ${result.path}`
              : `Saved to ${result.path}`,
          );
          close();
        }
      } catch (err) {
        toastError(err, "Export failed");
      } finally {
        setPassword("");
        setConfirmation("");
      }
    });
  };

  return (
    <FormDialog
      request={request}
      className="sm:max-w-xl"
      title="Export connections"
      description="Move your connections to another computer or keep a backup."
      submitLabel="Export…"
      busy={busy}
      disabled={disabled}
      onSubmit={submit}
    >

      <RadioGroup value={format} onValueChange={(v) => setFormat(v as Format)} className="grid-cols-2" aria-label="Format">
        {(
          [
            ["plain", "Profiles file", ".ostrel.json — settings only, never secrets."],
            ["encrypted", "Encrypted backup", ".ostrel.enc — password-protected, can include keys."],
          ] as const
        ).map(([value, title, text]) => (
          <label
            key={value}
            className={cn(
              "flex cursor-pointer gap-2 rounded-md border p-3",
              format === value && "border-primary bg-primary/5",
            )}
          >
            <RadioGroupItem value={value} aria-label={title} className="mt-0.5" />
            <span className="grid gap-0.5">
              <span className="text-[13px] font-medium">{title}</span>
              <span className="text-[12px] text-muted-foreground">{text}</span>
            </span>
          </label>
        ))}
      </RadioGroup>

      <div className="grid gap-1.5">
        <div className="flex items-center justify-between">
          <span className="text-[13px] font-medium">Connections</span>
          <Button
            type="button"
            variant="link"
            size="xs"
            onClick={() => setSelected(allSelected ? new Set() : new Set(profiles.map((p) => p.id)))}
          >
            {allSelected ? "Select none" : "Select all"}
          </Button>
        </div>
        <ul className="grid max-h-56 gap-1 overflow-y-auto rounded-md border p-1.5">
          {profiles.map((p) => (
            <li key={p.id} className="flex items-center gap-2 px-1 py-0.5 text-[13px]">
              <Checkbox
                aria-label={`Export ${p.name}`}
                checked={selected.has(p.id)}
                onCheckedChange={(v) => toggle(setSelected, p.id, v === true)}
              />
              <span className="min-w-0 flex-1 truncate">{p.name}</span>
              <span className="text-[12px] text-muted-foreground">{authTypeLabels[p.auth.type] ?? p.auth.type}</span>
              {encrypted && canCarryKeys(p) && (
                <label className="flex items-center gap-1 text-[12px]">
                  <Checkbox
                    aria-label={`Include keys of ${p.name}`}
                    disabled={!selected.has(p.id)}
                    checked={withKeys.has(p.id)}
                    onCheckedChange={(v) => toggle(setWithKeys, p.id, v === true)}
                  />
                  <KeyRound className="size-3" aria-hidden /> keys
                </label>
              )}
            </li>
          ))}
        </ul>
        {encrypted && (
          <p className="text-[12px] text-muted-foreground">
            Only keys stored by Ostrel can be included. AWS CLI, SSO and environment credentials are never exported.
          </p>
        )}
      </div>

      <div className="flex gap-4">
        <label className="flex items-center gap-2 text-[13px]">
          <Checkbox checked={includePreferences} onCheckedChange={(v) => setIncludePreferences(v === true)} />
          Preferences
        </label>
        <label className="flex items-center gap-2 text-[13px]">
          <Checkbox checked={includeFavorites} onCheckedChange={(v) => setIncludeFavorites(v === true)} />
          Favorites
        </label>
      </div>

      {encrypted && (
        <fieldset className="grid gap-3 rounded-md border p-3">
          <Field label="Backup password">
            {(id) => (
              <>
                <Input
                  id={id}
                  type="password"
                  autoComplete="new-password"
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                />
                <StrengthMeter password={password} />
              </>
            )}
          </Field>
          <Field label="Confirm password" hint={mismatch ? <span className="text-destructive">Passwords don't match.</span> : undefined}>
            {(id) => (
              <Input
                id={id}
                type="password"
                autoComplete="new-password"
                aria-invalid={mismatch || undefined}
                value={confirmation}
                onChange={(e) => setConfirmation(e.target.value)}
              />
            )}
          </Field>
          <p className="text-[12px] text-muted-foreground">
            Encrypted with XChaCha20-Poly1305 using a key derived from your password with Argon2id. The password can't be
            recovered — if you lose it, the backup can't be opened. Anyone with the file and password can use any
            included keys, so store it carefully.
          </p>
        </fieldset>
      )}
    </FormDialog>
  );
}
