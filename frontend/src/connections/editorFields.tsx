// The connection editor's fields as descriptions, and the one component that draws a description:
// a label, the control and a hint under it.
import { memo, useId, type ChangeEvent, type ReactNode } from "react";
import { useStore } from "zustand";
import { Field } from "../components/FormDialog";
import { useHeldText } from "../components/heldText";
import { Input, Textarea } from "../components/ui/form";
import { ChoiceSelect } from "../components/ui/select";
import { digitsOnly } from "../lib/format";
import { authTypeLabels } from "../lib/profiles";
import { SecretInput } from "./fields";
import type { FormStore } from "./formStore";
import { authTypeOrder, awsRegions, editEndpoint, ENDPOINT_PLACEHOLDER, LOCAL_DATE_TIME_FORMAT, roleSources, type ConnectionForm } from "./form";

// The form's fields that hold a text or one name of a set.
export type TextField = { [K in keyof ConnectionForm]: ConnectionForm[K] extends string ? K : never }[keyof ConnectionForm];

export interface FieldDescription {
  field: TextField;
  label: string;
  // A one-line text unless told: a masked secret, a text of several lines, or one of fixed choices.
  control?: "secret" | "lines" | readonly (readonly [string, string])[];
  placeholder?: string;
  hint?: ReactNode | ((f: ConnectionForm) => ReactNode);
  // Drawn only while this holds.
  shown?: (f: ConnectionForm) => boolean;
  // Spans both columns of a two-column grid.
  wide?: boolean;
  // A name, address or ARN: never spell-checked.
  literal?: boolean;
  // Key material: monospace, never completed or spell-checked.
  secretText?: boolean;
  // Offers the names of the AWS CLI profiles.
  cliProfiles?: boolean;
  // Offers these values, each with its description.
  suggestions?: readonly (readonly [string, string])[];
  // Keeps only the digits typed.
  numeric?: boolean;
  // The value kept for a text typed.
  clean?: (text: string) => string;
  autoFocus?: boolean;
}

const usesCliConfig = (f: ConnectionForm) => f.authType === "aws-cli-profile" || f.authType === "sso";

export const nameField: FieldDescription = { field: "name", label: "Name", placeholder: "Production", autoFocus: true };

export const endpointField: FieldDescription = {
  field: "endpoint",
  label: "Endpoint URL",
  placeholder: ENDPOINT_PLACEHOLDER,
  wide: true,
  literal: true,
  clean: editEndpoint,
};

export const regionField: FieldDescription = {
  field: "region",
  label: "Region",
  placeholder: "us-east-1",
  literal: true,
  suggestions: awsRegions,
  hint: (f) => (usesCliConfig(f) ? "Leave empty to use the region from your AWS config." : undefined),
};

export const authTypeField: FieldDescription = {
  field: "authType",
  label: "Authentication",
  control: authTypeOrder.map((t) => [t, authTypeLabels[t]] as const),
};

// The AWS CLI profile and SSO connections name a profile of the AWS config.
export const cliProfileField: FieldDescription = {
  field: "cliProfile",
  label: "AWS CLI profile",
  placeholder: "default",
  literal: true,
  cliProfiles: true,
  shown: usesCliConfig,
  hint: (f) =>
    f.authType === "sso" ? (
      <>
        Ostrel uses the SSO token cached by the AWS CLI. Run{" "}
        <code className="font-mono">aws sso login --profile {f.cliProfile.trim() || "<name>"}</code> when it
        expires.
      </>
    ) : (
      "Resolved by the AWS SDK at connect time (keys, source_profile, role_arn, credential_process). Ostrel never copies secrets from your AWS files."
    ),
};

export const roleFields: FieldDescription[] = [
  { field: "roleArn", label: "Role ARN", placeholder: "arn:aws:iam::123456789012:role/S3Access", wide: true, literal: true },
  { field: "externalId", label: "External ID", placeholder: "optional" },
  { field: "sessionName", label: "Session name", placeholder: "ostrel" },
  { field: "durationSeconds", label: "Duration (s)", placeholder: "3600", numeric: true },
  { field: "roleSource", label: "Source credentials", control: roleSources.map((s) => [s.value, s.label] as const) },
  {
    field: "roleSourceProfile",
    label: "Source profile",
    placeholder: "default",
    literal: true,
    cliProfiles: true,
    shown: (f) => f.roleSource === "aws-cli-profile",
  },
];

// Typed or revealed keys; a temporary connection's key has a session token too.
export const keyFields: FieldDescription[] = [
  { field: "accessKeyId", label: "Access key ID", secretText: true },
  { field: "secretAccessKey", label: "Secret access key", control: "secret" },
  { field: "sessionToken", label: "Session token", control: "lines", secretText: true, shown: (f) => f.authType === "temporary" },
];

export const expiryField: FieldDescription = {
  field: "expiresAt",
  label: "Expires",
  placeholder: LOCAL_DATE_TIME_FORMAT,
  literal: true,
  hint: "Optional. Ostrel warns instead of sending requests once this passes.",
};

export const defaultLocationFields: FieldDescription[] = [
  { field: "defaultBucket", label: "Default bucket", placeholder: "optional", hint: "Opened when you connect. Useful if you can't list buckets." },
  { field: "defaultPrefix", label: "Default prefix", placeholder: "optional, e.g. team/" },
];

// One described field of the form, drawn only while its description says. `cliList` is the id of
// the list of AWS CLI profile names. A description whose visibility or hint follows the form is
// drawn again at every change of the form (its control only when the hint changes); the others
// follow nothing of it.
export function EditorField(props: FieldProps) {
  const { d } = props;
  return d.shown || typeof d.hint === "function" ? <FollowingField {...props} /> : <FieldControl {...props} hint={d.hint} />;
}

// `edit` hands the form a change the user made.
interface FieldProps {
  d: FieldDescription;
  store: FormStore;
  edit: (patch: Partial<ConnectionForm>) => void;
  cliList: string;
}

function FollowingField(props: FieldProps) {
  const { d, store } = props;
  const form = useStore(store);
  if (d.shown && !d.shown(form)) return null;
  const hint = typeof d.hint === "function" ? d.hint(form) : d.hint;
  return <FieldControl {...props} hint={hint} />;
}

// A text control holds what is typed itself (a key draws nothing and hands the form the text);
// a value the form gets from elsewhere (a service's preset, revealed keys) replaces the text. A
// choice follows the form's value.
const FieldControl = memo(function FieldControl(props: FieldProps & { hint: ReactNode }) {
  const { d, hint } = props;
  return (
    <Field label={d.label} hint={hint} className={d.wide ? "sm:col-span-2" : undefined}>
      {(id) => (Array.isArray(d.control) ? <ChoiceControl id={id} {...props} choices={d.control} /> : <TextControl id={id} {...props} />)}
    </Field>
  );
});

function ChoiceControl({ id, d, store, edit, choices }: FieldProps & { id: string; choices: readonly (readonly [string, string])[] }) {
  const value = useStore(store, (f) => f[d.field]);
  return <ChoiceSelect id={id} value={value} onChange={(v) => edit({ [d.field]: v })} choices={choices} />;
}

function TextControl({ id, d, store, edit, cliList }: FieldProps & { id: string }) {
  const suggestionsId = useId();
  const { ref, defaultValue } = useHeldText<HTMLInputElement & HTMLTextAreaElement>(() => store.getState()[d.field], store.subscribe);
  const take = (e: ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => {
    const typed = e.currentTarget.value;
    edit({ [d.field]: d.clean ? d.clean(typed) : d.numeric ? digitsOnly(typed) : typed });
  };
  const secretText = d.secretText ? { className: "font-mono", autoComplete: "off" } : {};
  const spellCheck = d.literal || d.secretText ? false : undefined;
  if (d.control === "secret") return <SecretInput id={id} ref={ref} defaultValue={defaultValue} onChange={take} />;
  if (d.control === "lines")
    return <Textarea id={id} ref={ref} {...secretText} spellCheck={spellCheck} defaultValue={defaultValue} onChange={take} />;
  return (
    <>
      <Input
        id={id}
        ref={ref}
        autoFocus={d.autoFocus}
        inputMode={d.numeric ? "numeric" : undefined}
        list={d.cliProfiles ? cliList : d.suggestions ? suggestionsId : undefined}
        placeholder={d.placeholder}
        {...secretText}
        spellCheck={spellCheck}
        defaultValue={defaultValue}
        onChange={take}
      />
      {d.suggestions && (
        <datalist id={suggestionsId}>
          {d.suggestions.map(([code, name]) => (
            <option key={code} value={code} label={name} />
          ))}
        </datalist>
      )}
    </>
  );
}
