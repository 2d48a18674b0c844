import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { CircleAlert, Lock, TriangleAlert } from "lucide-react";
import { api } from "../lib/api";
import { toAppError } from "../lib/bridge";
import type { ImportAction, ImportConflict, ImportDecision, ImportPreview, ImportSummary, PickedImport, ProfilePreview } from "../lib/types";
import { cn } from "../lib/utils";
import { queryKeys } from "../state/queryKeys";
import type { DialogType } from "../state/ui";
import { authTypeLabels, endpointHost } from "../lib/profiles";
import { Button } from "../components/ui/button";
import { DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../components/ui/dialog";
import { Checkbox, Input } from "../components/ui/form";
import { Badge } from "../components/ui/badge";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../components/ui/select";
import { BusyButton, RequestDialog } from "../components/FormDialog";
import { useBusy, useClose } from "../components/useDialogWork";
import { Field } from "../components/FormDialog";

export function defaultImportAction(conflict: ImportConflict["type"]): ImportAction {
  if (conflict === "same-id" || conflict === "equivalent") return "skip";
  if (conflict === "same-name") return "rename";
  return "import";
}

function ConflictBadge({ conflict }: { conflict: ImportConflict }) {
  switch (conflict.type) {
    case "same-id":
      return <Badge className="bg-muted">Already imported as “{conflict.existingName}”</Badge>;
    case "equivalent":
      return <Badge className="bg-muted">Same settings as “{conflict.existingName}”</Badge>;
    case "same-name":
      return <Badge>Name in use</Badge>;
    default:
      return <Badge className="border-success/50 text-success">New</Badge>;
  }
}

export function previewDetail(p: ProfilePreview): string {
  let s = authTypeLabels[p.authType] ?? p.authType;
  if (p.cliProfileName) s += ` (${p.cliProfileName})`;
  s += ` · ${endpointHost(p.endpoint) ?? (p.region || "default region")}`;
  if (p.groupName) s += ` · ${p.groupName}`;
  if (p.hasCredentials) s += " · includes keys";
  if (p.needsCredentials) s += " · keys must be entered after import";
  return s;
}

export function buildDecisions(
  preview: ImportPreview,
  actions: Record<string, ImportAction>,
  names: Record<string, string>,
): ImportDecision[] {
  return preview.profiles.map((p) => {
    const action = actions[p.id] ?? defaultImportAction(p.conflict.type);
    if (action === "rename") return { incomingId: p.id, action, newName: names[p.id] ?? "" };
    if (action === "replace" || action === "merge") return { incomingId: p.id, action, targetId: p.conflict.existingId ?? "" };
    return { incomingId: p.id, action };
  });
}

export function summaryText(s: ImportSummary): string {
  let t = `${s.imported} added, ${s.replaced} replaced, ${s.merged} merged, ${s.skipped} skipped.`;
  if (s.credentialsStored > 0)
    t += ` ${s.credentialsStored} set${s.credentialsStored === 1 ? "" : "s"} of keys saved to your credential store.`;
  if (s.favoritesImported > 0) t += ` ${s.favoritesImported} favorite${s.favoritesImported === 1 ? "" : "s"} imported.`;
  return t;
}

export const unlockSlowText =
  "Opening this file takes a while: it was sealed with costly key-derivation settings. You can cancel while it opens.";

export function ImportDialog({ request }: { request: DialogType }) {
  const qc = useQueryClient();
  const [picked, setPicked] = useState<PickedImport | null>(null);
  // The backup password lives only here and is emptied after every unlock attempt.
  const [password, setPassword] = useState("");
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [actions, setActions] = useState<Record<string, ImportAction>>({});
  const [names, setNames] = useState<Record<string, string>>({});
  const [importPreferences, setImportPreferences] = useState(false);
  const [importFavorites, setImportFavorites] = useState(true);
  const [summary, setSummary] = useState<ImportSummary | null>(null);
  const [error, setError] = useState<string | null>(null);
  const close = useClose(request);
  const [busy, run] = useBusy();

  // Unlocking a backup can be cancelled: the cancel ends its key derivation.
  const unlocking = busy && !!picked?.encrypted && !preview;
  const cancel = () => {
    if (busy && !unlocking) return;
    if (picked && !summary) void api.cancelImport(picked.token).catch(() => {});
    close();
  };

  const runPreview = (p: PickedImport, pw: string | null) =>
    run(async () => {
      setError(null);
      try {
        const pv = await api.previewImport(p.token, pw);
        setPreview(pv);
        setActions(Object.fromEntries(pv.profiles.map((x) => [x.id, defaultImportAction(x.conflict.type)])));
        setNames(Object.fromEntries(pv.profiles.map((x) => [x.id, `${x.name} (imported)`])));
        setImportPreferences(false);
      } catch (e) {
        setError(toAppError(e).message);
      } finally {
        setPassword("");
      }
    });

  const choose = async () => {
    setError(null);
    try {
      const p = await api.pickImportFile();
      if (!p) return;
      // A file chosen before (whose preview failed) is let go.
      if (picked) void api.cancelImport(picked.token).catch(() => {});
      setPicked(p);
      if (!p.encrypted) await runPreview(p, null);
    } catch (e) {
      setError(toAppError(e).message);
    }
  };

  const unlock = (e: React.FormEvent) => {
    e.preventDefault();
    if (!picked || busy || password === "") return;
    void runPreview(picked, password);
  };

  const actionOf = (p: ProfilePreview) => actions[p.id] ?? defaultImportAction(p.conflict.type);
  const all = preview?.profiles ?? [];
  const toAdd = all.filter((p) => ["import", "rename"].includes(actionOf(p))).length;
  const toChange = all.filter((p) => ["replace", "merge"].includes(actionOf(p))).length;

  const apply = () => {
    if (!picked || !preview || toAdd + toChange === 0) return;
    void run(async () => {
      const s = await api.applyImport(picked.token, buildDecisions(preview, actions, names), {
        importPreferences,
        importFavorites,
      });
      setSummary(s);
      await qc.invalidateQueries({ queryKey: queryKeys.profiles() });
      void qc.invalidateQueries({ queryKey: queryKeys.locations() });
      if (s.preferencesImported) void qc.invalidateQueries({ queryKey: queryKeys.settings() });
    }, "Import failed. Nothing was changed.");
  };

  return (
    <RequestDialog request={request} busy={busy && !unlocking} onDismiss={cancel} className="sm:max-w-3xl">
      <DialogHeader>
        <DialogTitle>Import connections</DialogTitle>
        <DialogDescription>Import a .ostrel.json profiles file or an encrypted .ostrel.enc backup.</DialogDescription>
      </DialogHeader>

      {(!picked || (!picked.encrypted && !preview && !busy)) && (
        <div className="grid justify-items-center gap-3 rounded-md border border-dashed p-6 text-[13px]">
          <span>Choose a file exported from Ostrel.</span>
          <Button variant="outline" onClick={choose}>
            {picked ? "Choose another file…" : "Choose file…"}
          </Button>
        </div>
      )}

      {picked?.encrypted && !preview && (
        <form onSubmit={unlock} className="grid gap-3 rounded-md border p-3">
          <div className="flex items-center gap-2 text-[13px] font-medium">
            <Lock className="size-4" aria-hidden />
            {picked.fileName} is encrypted
          </div>
          {picked.slowToOpen && (
            <p className="text-[12px] text-muted-foreground">
              {unlockSlowText}
            </p>
          )}
          <Field label="Backup password">
            {(id) => (
              <Input
                id={id}
                type="password"
                autoFocus
                autoComplete="current-password"
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
            )}
          </Field>
          <div className="flex gap-2">
            <BusyButton busy={busy} disabled={password === ""}>
              Unlock
            </BusyButton>
            <Button type="button" variant="outline" disabled={busy} onClick={choose}>
              Choose another file…
            </Button>
          </div>
        </form>
      )}

      {error && (
        <div role="alert" className="flex items-center gap-2 text-[13px] text-destructive">
          <CircleAlert className="size-4 shrink-0" aria-hidden />
          {error}
        </div>
      )}

      {preview && !summary && (
        <div className="grid gap-3">
          <p className="text-[12px] text-muted-foreground">
            {preview.kind === "backup" ? "Encrypted backup" : "Profiles file"}
            {" · exported "}
            {new Date(preview.exportedAt).toLocaleString()}
            {preview.appVersion ? ` by Ostrel ${preview.appVersion}` : ""}
            {` · format v${preview.schemaVersion}`}
          </p>
          {preview.warnings.map((w, i) => (
            <p key={i} className="flex items-center gap-2 text-[12px] text-warning">
              <TriangleAlert className="size-4 shrink-0" aria-hidden />
              {w}
            </p>
          ))}
          <ul className="grid max-h-80 gap-1.5 overflow-y-auto">
            {preview.profiles.map((p) => (
              <li key={p.id} className="flex items-start gap-3 rounded-md border p-2" data-incoming={p.id}>
                <div className="grid min-w-0 flex-1 gap-1">
                  <div className="flex flex-wrap items-center gap-2 text-[13px]">
                    <span className="font-medium">{p.name}</span>
                    <ConflictBadge conflict={p.conflict} />
                  </div>
                  <div className="text-[12px] text-muted-foreground">{previewDetail(p)}</div>
                  {actionOf(p) === "rename" && (
                    <Input
                      aria-label="New name"
                      value={names[p.id] ?? ""}
                      onChange={(e) => setNames((n) => ({ ...n, [p.id]: e.target.value }))}
                    />
                  )}
                </div>
                <Select value={actionOf(p)} onValueChange={(v) => setActions((a) => ({ ...a, [p.id]: v as ImportAction }))}>
                  <SelectTrigger className="w-56" aria-label={`Action for ${p.name}`}>
                    <SelectValue />
                  </SelectTrigger>
                  <SelectContent>
                    <SelectItem value="import">{p.conflict.type === "same-id" ? "Import as new copy" : "Import"}</SelectItem>
                    <SelectItem value="rename">Import with new name</SelectItem>
                    <SelectItem value="skip">Skip</SelectItem>
                    {p.conflict.type !== "none" && (
                      <>
                        <SelectItem value="replace">Replace “{p.conflict.existingName}”</SelectItem>
                        <SelectItem value="merge">Merge into “{p.conflict.existingName}”</SelectItem>
                      </>
                    )}
                  </SelectContent>
                </Select>
              </li>
            ))}
          </ul>
          <p className="text-[12px] text-muted-foreground">
            Merge keeps the existing name, authentication and keys, and fills in settings it doesn't have. Replace
            overwrites its settings (and keys, if included). The import is applied all at once; if anything fails, nothing
            changes.
          </p>
          <div className="flex flex-wrap gap-4">
            {preview.hasPreferences && (
              <label className="flex items-center gap-2 text-[13px]">
                <Checkbox checked={importPreferences} onCheckedChange={(v) => setImportPreferences(v === true)} />
                Replace my preferences
              </label>
            )}
            {preview.favoriteCount > 0 && (
              <label className="flex items-center gap-2 text-[13px]">
                <Checkbox checked={importFavorites} onCheckedChange={(v) => setImportFavorites(v === true)} />
                Import {preview.favoriteCount} favorite{preview.favoriteCount === 1 ? "" : "s"}
              </label>
            )}
          </div>
        </div>
      )}

      {summary && (
        <div role="status" className={cn("grid gap-1 rounded-md border border-success/30 bg-success/5 p-3 text-[13px]")}>
          <span className="font-medium">Import complete</span>
          <span>{summaryText(summary)}</span>
        </div>
      )}

      <DialogFooter>
        {summary ? (
          <Button onClick={close}>Done</Button>
        ) : (
          <>
            <Button variant="outline" disabled={busy && !unlocking} onClick={cancel}>
              Cancel
            </Button>
            {preview && (
              <BusyButton type="button" busy={busy} disabled={toAdd + toChange === 0} onClick={apply}>
                Import {toAdd + toChange}
              </BusyButton>
            )}
          </>
        )}
      </DialogFooter>
    </RequestDialog>
  );
}
