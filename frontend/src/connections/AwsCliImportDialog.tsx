import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { LoaderCircle } from "lucide-react";
import { api } from "../lib/api";
import { toAppError } from "../lib/bridge";
import { toastSuccess } from "../lib/toast";
import type { CliDiscovery } from "../lib/types";
import { cn, withMember } from "../lib/utils";
import { useProfiles } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import type { DialogType } from "../state/ui";
import { Checkbox } from "../components/ui/form";
import { Badge } from "../components/ui/badge";
import { FormDialog } from "../components/FormDialog";
import { useBusy, useClose } from "../components/useDialogWork";
import { cliKindLabels } from "./form";
import { useAwsCliDiscovery } from "./queries";

const filePart = (path: string, found: boolean) => (found ? path : `${path} (not found)`);

// A path that wraps after its slashes rather than inside a folder name.
function PathText({ text }: { text: string }) {
  const parts = text.split("/");
  return (
    <span className="[overflow-wrap:anywhere]">
      {parts.map((p, i) => (
        <span key={i}>
          {p}
          {i < parts.length - 1 && (
            <>
              /<wbr />
            </>
          )}
        </span>
      ))}
    </span>
  );
}

export function AwsCliImportDialog({ request }: { request: DialogType }) {
  const qc = useQueryClient();
  const discovery = useAwsCliDiscovery(0);
  const { data: list } = useProfiles();
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const close = useClose(request);
  const [busy, run] = useBusy();

  const added = new Set(
    (list?.profiles ?? [])
      .filter((p) => p.auth.type === "aws-cli-profile" || p.auth.type === "sso")
      .map((p) => p.auth.profileName ?? ""),
  );
  const d: CliDiscovery | undefined = discovery.data;
  const toggle = (name: string, on: boolean) => setTicked((s) => withMember(s, name, on));
  // Kept in the order the files list them; a profile the import would refuse cannot be chosen.
  const chosen = (d?.profiles ?? []).filter((p) => ticked.has(p.name) && !p.importProblem).map((p) => p.name);

  const submit = () =>
    run(async () => {
      const created = await api.importAwsCliProfiles(chosen.map((name) => ({ name })));
      await qc.invalidateQueries({ queryKey: queryKeys.profiles() });
      const n = created.length;
      toastSuccess(`Added ${n} connection${n === 1 ? "" : "s"}`, "They reference your AWS CLI profiles; no secrets were copied.");
      close();
    }, "Import failed");

  return (
    <FormDialog
      request={request}
      className="sm:max-w-xl"
      title="Import from AWS CLI"
      description="Creates connections that reference profiles in your AWS config. Ostrel reads these files but never changes them or copies their keys."
      submitLabel={chosen.length ? `Add ${chosen.length}` : "Add"}
      busy={busy}
      disabled={chosen.length === 0}
      onSubmit={submit}
    >
      {discovery.isPending && <LoaderCircle className="mx-auto animate-spin" aria-label="Loading" />}
      {discovery.isError && !d && <p className="text-[13px] text-destructive">{toAppError(discovery.error).message}</p>}
      {d && (
        <div className="grid gap-2">
          <p className="text-[12px] text-muted-foreground">
            <PathText text={filePart(d.configPath, d.configFound)} /> · <PathText text={filePart(d.credentialsPath, d.credentialsFound)} />
          </p>
          {d.profiles.length === 0 ? (
            <p className="text-[13px]">No AWS CLI profiles were found.</p>
          ) : (
            <ul className="grid max-h-80 gap-1 overflow-y-auto">
              {d.profiles.map((p) => {
                const detail =
                  (cliKindLabels[p.kind] ?? p.kind) +
                  (p.region ? ` · ${p.region}` : "") +
                  (p.sourceProfile ? ` · via ${p.sourceProfile}` : "") +
                  (p.endpointUrl ? ` · ${p.endpointUrl}` : "");
                return (
                  <li key={p.name} className="flex items-center gap-2 rounded-md px-1 py-1">
                    {/* A press on the name or its line ticks the box. */}
                    <label className={cn("flex min-w-0 flex-1 items-center gap-2", !p.importProblem && "cursor-pointer")}>
                      <Checkbox
                        aria-label={`Import ${p.name}`}
                        checked={ticked.has(p.name) && !p.importProblem}
                        disabled={!!p.importProblem}
                        onCheckedChange={(v) => toggle(p.name, v === true)}
                      />
                      <div className="min-w-0 flex-1">
                        <div className="truncate text-[13px]">{p.name}</div>
                        <div className="truncate text-[12px] text-muted-foreground">{detail}</div>
                        {p.importProblem && (
                          <div className="text-[12px] text-destructive">Can't be imported: {p.importProblem}</div>
                        )}
                      </div>
                    </label>
                    {added.has(p.name) && <Badge>Already added</Badge>}
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      )}
    </FormDialog>
  );
}
