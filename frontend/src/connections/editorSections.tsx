// The connection editor's sections, each drawn from the part of the form it shows.
import { memo, useEffect, useId, useRef, useState, type ReactNode, type RefObject } from "react";
import { useStore } from "zustand";
import { ChevronRight, TriangleAlert } from "lucide-react";
import type { ConnectionOptions, ConnectionTestResult, CredentialHint } from "../lib/types";
import { digitsOnly } from "../lib/format";
import { profileColors } from "../lib/profiles";
import { cn } from "../lib/utils";
import { BG } from "../components/ProfileBadge";
import { TestResultView } from "../components/TestResultView";
import { Button } from "../components/ui/button";
import { Input, Switch } from "../components/ui/form";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "../components/ui/collapsible";
import { ChoiceSelect } from "../components/ui/select";
import { BusyButton, Field } from "../components/FormDialog";
import { clampCount, type ConnectionForm } from "./form";
import type { FormStore } from "./formStore";

const checksumChoices: [ConnectionOptions["checksumMode"], string][] = [
  ["auto", "Automatic"],
  ["when-supported", "Always (AWS default)"],
  ["when-required", "Only when required"],
];

export function ColorChoice({ color, edit }: { color: string; edit: (p: Partial<ConnectionForm>) => void }) {
  const id = useId();
  return (
    <div className="grid gap-1.5">
      <span className="text-[13px] font-medium" id={id}>
        Color
      </span>
      <div role="radiogroup" aria-labelledby={id} className="flex flex-wrap items-center gap-1.5">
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
  );
}

// Where the credentials of an environment or default-chain connection come from.
export function CredentialSourceNote({ authType }: { authType: string }) {
  if (authType === "environment")
    return (
      <p className="text-[12px] text-muted-foreground">
        Uses AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN from Ostrel's environment. Apps started
        from the Dock or Start menu usually don't inherit shell variables.
      </p>
    );
  if (authType === "default-chain")
    return (
      <p className="text-[12px] text-muted-foreground">
        Uses the AWS SDK default chain: environment, AWS_PROFILE / default profile, SSO, web identity, container and
        instance credentials.
      </p>
    );
  return null;
}

// The access key a connection stores: the stored one's hint with Replace and Reveal, or the key
// fields (`keyFields`, drawn by the dialog) while it is being replaced or typed.
export function AccessKeySection({
  authType,
  hint,
  replaceKeys,
  edit,
  reveal,
  keyFields,
  expiryField,
}: {
  authType: string;
  hint: CredentialHint | null | undefined;
  replaceKeys: boolean;
  edit: (p: Partial<ConnectionForm>) => void;
  reveal: () => void;
  keyFields: ReactNode;
  expiryField: ReactNode;
}) {
  const label = authType === "assume-role" ? "Source access key" : "Access key";
  return (
    <fieldset className="grid gap-3 rounded-md border p-3" aria-label={label}>
      <div className="flex flex-wrap items-center gap-2">
        <span className="text-[13px] font-medium">{label}</span>
        {hint && !replaceKeys && (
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
      {replaceKeys && keyFields}
      {authType === "temporary" && (
        <>
          {expiryField}
          <p className="text-[12px] text-muted-foreground">
            Temporary keys can't refresh themselves. For long-lived access prefer an AWS CLI, SSO or assume-role
            connection, which the SDK refreshes automatically.
          </p>
        </>
      )}
    </fieldset>
  );
}

// The test of what the form holds, with an optional bucket, and its result once it finished.
export function ConnectionTestSection({
  store,
  bucket,
  testing,
  disabled,
  onTest,
  result,
  resultView,
}: {
  store: FormStore;
  bucket: RefObject<string>;
  testing: boolean;
  disabled: boolean;
  onTest: () => void;
  result: ConnectionTestResult | null;
  resultView: RefObject<HTMLDivElement | null>;
}) {
  return (
    <div className="grid gap-2">
      <div className="flex items-end gap-2">
        <TestBucketField store={store} text={bucket} />
        <BusyButton type="button" variant="outline" busy={testing} disabled={disabled} onClick={onTest}>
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
  );
}

// Holds what is typed itself; its placeholder follows the form's default bucket.
const TestBucketField = memo(function TestBucketField({ store, text }: { store: FormStore; text: RefObject<string> }) {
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

export const AdvancedSection = memo(function AdvancedSection({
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
