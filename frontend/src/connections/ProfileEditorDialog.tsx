import { memo, useCallback, useEffect, useId, useRef, useState } from "react";
import { useStore } from "zustand";
import { useQueryClient } from "@tanstack/react-query";
import { ChevronRight, TriangleAlert } from "lucide-react";
import { api } from "../lib/api";
import { toastError, toastSuccess } from "../lib/toast";
import type { ConnectionOptions, ConnectionTestResult, CredentialHint, CredentialsInput, Profile } from "../lib/types";
import { cn } from "../lib/utils";
import { useNavigationStore } from "../state/navigation";
import { useProfiles } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import { useUiStore, type DialogType } from "../state/ui";
import { profileColors } from "../sidebar/profiles";
import { BG } from "../sidebar/ProfileBadge";
import { Button } from "../components/ui/button";
import { Input, Switch } from "../components/ui/form";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "../components/ui/collapsible";
import { ChoiceSelect } from "../components/ui/select";
import { BusyButton, Field, FormDialog } from "../components/FormDialog";
import { useBusy, useClose } from "../components/useDialogWork";
import { digitsOnly } from "../settings/rows";
import {
  authTypeField,
  cliProfileField,
  defaultLocationFields,
  EditorField,
  endpointField,
  expiryField,
  keyFields,
  nameField,
  regionField,
  roleFields,
  type FieldDescription,
} from "./editorFields";
import {
  clampCount,
  credentialsToSend,
  emptyForm,
  formToProfileInput,
  profileToForm,
  providerPresets,
  takesStoredKeys,
  validateForm,
  type ConnectionForm,
} from "./form";
import { createFormStore, type FormStore } from "./formStore";
import { useAwsCliDiscovery } from "./queries";
import { defaultPlace } from "../sidebar/profiles";
import { TestResultView } from "./TestResultView";

const NO_GROUP = "__none__";

const serviceChoices: [string, string][] = [["aws", "Amazon S3"], ...providerPresets.map((p) => [p.id, p.label] as [string, string])];

const checksumChoices: [ConnectionOptions["checksumMode"], string][] = [
  ["auto", "Automatic"],
  ["when-supported", "Always (AWS default)"],
  ["when-required", "Only when required"],
];

export function ProfileEditorDialog({
  profileId,
  groupId,
  request,
}: {
  profileId?: string;
  groupId?: string;
  request: DialogType;
}) {
  const qc = useQueryClient();
  const { data: list } = useProfiles();
  const stored = (profileId && list?.profiles.find((p) => p.id === profileId)) || null;
  const close = useClose(request);
  const [saving, run] = useBusy();

  // Typed and revealed keys live only in this store and go away with the dialog. The dialog itself
  // follows only what decides its shape; each field follows its own part.
  const [store] = useState(() => createFormStore(stored ? profileToForm(stored) : emptyForm(groupId)));
  const [initial] = useState(() => JSON.stringify(store.getState()));
  const setForm = store.setState;
  // Typed into a field of its own, read when a test starts.
  const testBucket = useRef("");
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<ConnectionTestResult | null>(null);
  const hasResult = useRef(false);
  hasResult.current = result !== null;
  // A finished test's result is brought into view: it stands at the end of a form that scrolls.
  const resultView = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (result) resultView.current?.scrollIntoView?.({ block: "nearest" });
  }, [result]);
  const [preset, setPreset] = useState("");

  // Rebuilt only when the found connection changes, so a background refresh keeps the edits.
  const storedId = stored ? stored.id : null;
  const loadedId = useRef(storedId);
  useEffect(() => {
    if (!stored || loadedId.current === storedId) return;
    loadedId.current = storedId;
    setForm(profileToForm(stored));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [storedId]);

  const authType = useStore(store, (f) => f.authType);
  const provider = useStore(store, (f) => f.provider);
  const color = useStore(store, (f) => f.color);
  const groupIdValue = useStore(store, (f) => f.groupId);
  const replaceKeys = useStore(store, (f) => f.replaceKeys);
  const storedKeys = useStore(store, takesStoredKeys);
  const pathStyle = useStore(store, (f) => f.pathStyle);
  const options = useStore(store, (f) => f.options);
  const cliNeeded = useStore(
    store,
    (f) => f.authType === "aws-cli-profile" || f.authType === "sso" || (f.authType === "assume-role" && f.roleSource === "aws-cli-profile"),
  );
  const cli = useAwsCliDiscovery(60_000, cliNeeded);
  // Only the names a connection can refer to: discovery marks the ones it would refuse.
  const cliNames = cliNeeded ? (cli.data?.profiles ?? []).filter((p) => !p.importProblem).map((p) => p.name) : [];

  // The first rule the form breaks, if any.
  const message = useStore(store, (f) => validateForm(f)[0]);
  const invalid = message !== undefined;
  const hint = stored?.credentialHint as CredentialHint | null | undefined;

  // The same functions for the dialog's life: the fields drawn with them are drawn again only when
  // what they show changes.
  // A change the user made: a finished test's result no longer stands.
  const edited = useCallback(() => {
    if (hasResult.current) setResult(null);
  }, []);
  const edit = useCallback(
    (patch: Partial<ConnectionForm>) => {
      setForm(patch);
      edited();
    },
    [setForm, edited],
  );
  const editOptions = useCallback(
    (patch: Partial<ConnectionOptions>) => {
      setForm((f) => ({ options: { ...f.options, ...patch } }));
      edited();
    },
    [setForm, edited],
  );

  const serviceValue = provider === "aws" ? "aws" : preset || "other";
  const chooseService = (value: string) => {
    if (value === "aws") {
      setPreset("");
      setForm({ provider: "aws" });
      return;
    }
    const p = providerPresets.find((x) => x.id === value);
    if (!p) return;
    setPreset(p.id);
    setForm((f) => ({
      provider: "custom",
      endpoint: p.endpoint,
      region: p.region,
      pathStyle: p.pathStyle,
      name: f.name.trim() === "" ? p.label : f.name,
    }));
  };
  const presetHint = providerPresets.find((p) => p.id === serviceValue)?.hint;

  const runTest = async () => {
    if (invalid || testing) return;
    const form = store.getState();
    setTesting(true);
    setResult(null);
    try {
      const r = await api.testConnection({
        profileId: stored?.id ?? null,
        input: formToProfileInput(form),
        credentials: credentialsToSend(form),
        bucket: testBucket.current.trim() || form.defaultBucket.trim() || null,
      });
      setResult(r);
    } catch (e) {
      toastError(e, "Connection test failed");
    } finally {
      setTesting(false);
    }
  };

  const reveal = async () => {
    if (!stored) return;
    try {
      const material = await api.revealCredentials(stored.id);
      if (!material) return;
      setForm({
        replaceKeys: true,
        accessKeyId: material.accessKeyId,
        secretAccessKey: material.secretAccessKey,
        sessionToken: material.sessionToken ?? "",
      });
    } catch (e) {
      toastError(e);
    }
  };

  const save = () => {
    const form = store.getState();
    const input = formToProfileInput(form);
    const credentials = credentialsToSend(form);
    return run(async () => {
      if (stored) {
        const update: CredentialsInput = credentials ? { action: "replace", credentials } : { action: "keep" };
        await api.updateProfile(stored.id, input, update);
        toastSuccess("Connection saved");
      } else {
        const created = (await api.createProfile(input, credentials)) as Profile;
        toastSuccess("Connection added", "Credentials are stored in your system credential store.");
        useNavigationStore.getState().navigate(defaultPlace(created));
      }
      await qc.invalidateQueries({ queryKey: queryKeys.profiles() });
      if (stored) void qc.invalidateQueries({ queryKey: queryKeys.buckets(stored.id) });
      close();
    }, "Could not save the connection");
  };

  // Escape or a press outside a form with changes asks before they are lost.
  const dismiss = async () => {
    if (JSON.stringify(store.getState()) === initial) return close();
    const answer = await useUiStore.getState().ask({
      title: stored ? "Discard your changes?" : "Discard this connection?",
      description: stored ? `The changes to \u201c${stored.name}\u201d will be lost.` : "The settings you entered will be lost.",
      options: [{ value: "discard", label: "Discard", variant: "destructive" }],
    });
    if (answer === "discard") close();
  };

  const ids = { color: useId(), cli: useId() };
  const custom = provider === "custom";
  const field = (d: FieldDescription) => <EditorField key={d.field} d={d} store={store} edit={edit} cliList={ids.cli} />;

  return (
    <FormDialog
      request={request}
      wide
      formLabel="Connection"
      title={stored ? `Edit “${stored.name}”` : "New connection"}
      description="Connection settings are stored locally. Access keys go to your system credential store and never into Ostrel's database."
      submitLabel={stored ? "Save" : "Add connection"}
      busy={saving}
      disabled={invalid}
      onSubmit={save}
      onDismiss={() => void dismiss()}
      footerNote={
        invalid && (
          <span className="mr-auto text-[12px] text-muted-foreground" data-testid="validation">
            {message}
          </span>
        )
      }
    >

      <div className="grid gap-3 sm:grid-cols-2">
        {field(nameField)}
        <div className="grid gap-1.5">
          <span className="text-[13px] font-medium" id={ids.color}>
            Color
          </span>
          <div role="radiogroup" aria-labelledby={ids.color} className="flex flex-wrap items-center gap-1.5">
            {profileColors.map((c) => (
              <button
                key={c}
                type="button"
                role="radio"
                aria-checked={color === c}
                aria-label={c}
                onClick={() => edit({ color: color === c ? "" : c })}
                className={cn(
                  "size-5 rounded-full outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50",
                  BG[c],
                  color === c && "ring-2 ring-foreground ring-offset-2 ring-offset-background",
                )}
              />
            ))}
          </div>
        </div>

        <Field label="Service">
          {(id) => <ChoiceSelect id={id} value={serviceValue} onChange={chooseService} choices={serviceChoices} />}
        </Field>
        <Field label="Group">
          {(id) => (
            <ChoiceSelect
              id={id}
              value={groupIdValue || NO_GROUP}
              onChange={(v) => edit({ groupId: v === NO_GROUP ? "" : v })}
              choices={[[NO_GROUP, "No group"], ...(list?.groups ?? []).map((g) => [g.id, g.name] as const)]}
            />
          )}
        </Field>

        {custom && field({ ...endpointField, hint: presetHint })}
        {field(regionField)}
        {field(authTypeField)}
      </div>

      {cliNeeded && (
        <datalist id={ids.cli}>
          {cliNames.map((n) => (
            <option key={n} value={n} />
          ))}
        </datalist>
      )}

      {field(cliProfileField)}

      {authType === "assume-role" && (
        <fieldset className="grid gap-3 rounded-md border p-3 sm:grid-cols-2">{roleFields.map(field)}</fieldset>
      )}

      {authType === "environment" && (
        <p className="text-[12px] text-muted-foreground">
          Uses AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN from Ostrel's environment. Apps started
          from the Dock or Start menu usually don't inherit shell variables.
        </p>
      )}
      {authType === "default-chain" && (
        <p className="text-[12px] text-muted-foreground">
          Uses the AWS SDK default chain: environment, AWS_PROFILE / default profile, SSO, web identity, container and
          instance credentials.
        </p>
      )}

      {storedKeys && (
        <fieldset className="grid gap-3 rounded-md border p-3" aria-label={authType === "assume-role" ? "Source access key" : "Access key"}>
          <div className="flex flex-wrap items-center gap-2">
            <span className="text-[13px] font-medium">
              {authType === "assume-role" ? "Source access key" : "Access key"}
            </span>
            {stored && hint && !replaceKeys && (
              <>
                <span className="text-[12px] text-muted-foreground">
                  Stored: <span className="font-mono">{hint.accessKeyIdHint}</span>
                </span>
                <span className="ml-auto flex gap-1.5">
                  <Button type="button" variant="outline" size="sm" onClick={() => edit({ replaceKeys: true })}>
                    Replace
                  </Button>
                  <Button type="button" variant="outline" size="sm" onClick={reveal}>
                    Reveal…
                  </Button>
                </span>
              </>
            )}
          </div>
          {replaceKeys && keyFields.map(field)}
          {authType === "temporary" && (
            <>
              {field(expiryField)}
              <p className="text-[12px] text-muted-foreground">
                Temporary keys can't refresh themselves. For long-lived access prefer an AWS CLI, SSO or assume-role
                connection, which the SDK refreshes automatically.
              </p>
            </>
          )}
        </fieldset>
      )}

      <div className="grid gap-3 sm:grid-cols-2">{defaultLocationFields.map(field)}</div>

      <AdvancedSection custom={custom} pathStyle={pathStyle} options={options} edit={edit} editOptions={editOptions} />

      <div className="grid gap-2">
        <div className="flex items-end gap-2">
          <TestBucketField store={store} text={testBucket} />
          <BusyButton type="button" variant="outline" busy={testing} disabled={invalid} onClick={runTest}>
            Test connection
          </BusyButton>
        </div>
        {result && (
          // The margin keeps the result clear of the footer that stays over the form's end.
          <div ref={resultView} className="scroll-mb-20">
            <TestResultView result={result} />
          </div>
        )}
      </div>
    </FormDialog>
  );
}

// Holds what is typed itself; its placeholder follows the form's default bucket.
const TestBucketField = memo(function TestBucketField({ store, text }: { store: FormStore; text: React.RefObject<string> }) {
  const placeholder = useStore(store, (f) => f.defaultBucket.trim() || "optional bucket name");
  return (
    <Field label="Test with bucket" className="flex-1">
      {(id) => (
        <Input
          id={id}
          placeholder={placeholder}
          defaultValue={text.current}
          onChange={(e) => {
            text.current = e.target.value;
          }}
        />
      )}
    </Field>
  );
});

const AdvancedSection = memo(function AdvancedSection({
  custom,
  pathStyle,
  options: o,
  edit,
  editOptions,
}: {
  custom: boolean;
  pathStyle: boolean;
  options: ConnectionOptions;
  edit: (p: Partial<ConnectionForm>) => void;
  editOptions: (p: Partial<ConnectionOptions>) => void;
}) {
  const [open, setOpen] = useState(false);
  return (
    <Collapsible open={open} onOpenChange={setOpen}>
      <CollapsibleTrigger asChild>
        <Button type="button" variant="ghost" size="sm" className="-ml-2">
          <ChevronRight className={cn("transition-transform", open && "rotate-90")} aria-hidden />
          Advanced
        </Button>
      </CollapsibleTrigger>
      <CollapsibleContent className="grid gap-3 pt-2">
        {custom && (
          <SwitchRow
            label="Path-style addressing"
            text="endpoint/bucket/key instead of bucket.endpoint/key"
            checked={pathStyle}
            onChange={(v) => edit({ pathStyle: v })}
          />
        )}
        <SwitchRow
          label="Use the profile region for every bucket"
          text="Skips automatic bucket-region discovery."
          checked={o.fixedRegion}
          onChange={(v) => editOptions({ fixedRegion: v })}
        />
        <div className="grid gap-3 sm:grid-cols-3">
          <Field label="Checksums">
            {(id) => (
              <ChoiceSelect id={id} value={o.checksumMode} onChange={(v) => editOptions({ checksumMode: v })} choices={checksumChoices} />
            )}
          </Field>
          <Field label="Connect timeout (s)">
            {(id) => (
              <CountInput id={id} value={o.connectTimeoutSecs} onChange={(n) => editOptions({ connectTimeoutSecs: n })} />
            )}
          </Field>
          <Field label="Request attempts">
            {(id) => (
              <CountInput id={id} value={o.maxAttempts} max={10} onChange={(n) => editOptions({ maxAttempts: n })} />
            )}
          </Field>
        </div>
        {custom && (
          <div
            className={cn(
              "flex gap-3 rounded-md border p-3",
              o.allowInsecureHttp && "border-destructive bg-destructive/5",
            )}
          >
            <TriangleAlert className={cn("mt-0.5 size-4 shrink-0", o.allowInsecureHttp ? "text-destructive" : "text-warning")} aria-hidden />
            <div className="grid flex-1 gap-1">
              <SwitchRow
                label="Allow insecure HTTP"
                checked={o.allowInsecureHttp}
                onChange={(v) => editOptions({ allowInsecureHttp: v })}
              />
              <p className="text-[12px] text-muted-foreground">
                Only for local development servers. Without TLS, requests and data — including signatures and file contents
                — can be read or altered on the network. TLS certificate checks are never disabled for https:// endpoints.
              </p>
            </div>
          </div>
        )}
      </CollapsibleContent>
    </Collapsible>
  );
});

// A digits-only count. The form takes the settled value of what is typed; the field shows it once
// left, so the text is never rewritten under the typing.
function CountInput({ id, value, max, onChange }: { id: string; value: number; max?: number; onChange: (n: number) => void }) {
  const [text, setText] = useState(String(value));
  const editing = useRef(false);
  useEffect(() => {
    if (!editing.current) setText(String(value));
  }, [value]);
  return (
    <Input
      id={id}
      inputMode="numeric"
      value={text}
      onFocus={() => {
        editing.current = true;
      }}
      onChange={(e) => {
        const t = digitsOnly(e.target.value);
        setText(t);
        onChange(clampCount(t, max));
      }}
      onBlur={() => {
        editing.current = false;
        const n = clampCount(text, max);
        setText(String(n));
        onChange(n);
      }}
    />
  );
}

function SwitchRow({
  label,
  text,
  checked,
  onChange,
}: {
  label: string;
  text?: string;
  checked: boolean;
  onChange: (v: boolean) => void;
}) {
  const id = useId();
  return (
    <div className="flex items-start justify-between gap-3">
      <div className="grid gap-0.5">
        <label htmlFor={id} className="text-[13px] font-medium">
          {label}
        </label>
        {text && <span className="text-[12px] text-muted-foreground">{text}</span>}
      </div>
      <Switch id={id} checked={checked} onCheckedChange={onChange} />
    </div>
  );
}
