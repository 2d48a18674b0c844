import { useId } from "react";
import { useStore } from "zustand";
import type { CredentialHint } from "../lib/types";
import { useProfiles } from "../state/queries";
import type { DialogType } from "../state/ui";
import { ChoiceSelect } from "../components/ui/select";
import { Field, FormDialog } from "../components/FormDialog";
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
import { AccessKeySection, AdvancedSection, ColorChoice, ConnectionTestSection, CredentialSourceNote } from "./editorSections";
import { providerPresets, takesStoredKeys, validateForm } from "./form";
import { useCliNames, useConnectionTest, useEditorForm, useEditorOutcome, useFormEdits, useServiceChoice } from "./useProfileEditor";

const NO_GROUP = "__none__";

const serviceChoices: [string, string][] = [["aws", "Amazon S3"], ...providerPresets.map((p) => [p.id, p.label] as [string, string])];

export function ProfileEditorDialog({
  profileId,
  groupId,
  request,
}: {
  profileId?: string;
  groupId?: string;
  request: DialogType;
}) {
  const { data: list } = useProfiles();
  const stored = (profileId && list?.profiles.find((p) => p.id === profileId)) || null;
  const { store, unchanged } = useEditorForm(stored, groupId);

  // The dialog follows only what decides its shape; each field follows its own part.
  const authType = useStore(store, (f) => f.authType);
  const custom = useStore(store, (f) => f.provider === "custom");
  const color = useStore(store, (f) => f.color);
  const groupIdValue = useStore(store, (f) => f.groupId);
  const replaceKeys = useStore(store, (f) => f.replaceKeys);
  const storedKeys = useStore(store, takesStoredKeys);
  const pathStyle = useStore(store, (f) => f.pathStyle);
  const options = useStore(store, (f) => f.options);
  // The first rule the form breaks, if any.
  const message = useStore(store, (f) => validateForm(f)[0]);
  const invalid = message !== undefined;

  const test = useConnectionTest(store, stored, invalid);
  const { edit, editOptions } = useFormEdits(store, test.clearResult);
  const service = useServiceChoice(store);
  const { cliNeeded, cliNames } = useCliNames(store);
  const { saving, save, reveal, dismiss } = useEditorOutcome(store, stored, request, unchanged);

  const cliList = useId();
  const field = (d: FieldDescription) => <EditorField key={d.field} d={d} store={store} edit={edit} cliList={cliList} />;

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
        <ColorChoice color={color} edit={edit} />

        <Field label="Service">
          {(id) => <ChoiceSelect id={id} value={service.serviceValue} onChange={service.chooseService} choices={serviceChoices} />}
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

        {custom && field({ ...endpointField, hint: service.presetHint })}
        {field(regionField)}
        {field(authTypeField)}
      </div>

      {cliNeeded && (
        <datalist id={cliList}>
          {cliNames.map((n) => (
            <option key={n} value={n} />
          ))}
        </datalist>
      )}

      {field(cliProfileField)}

      {authType === "assume-role" && (
        <fieldset className="grid gap-3 rounded-md border p-3 sm:grid-cols-2">{roleFields.map(field)}</fieldset>
      )}

      <CredentialSourceNote authType={authType} />

      {storedKeys && (
        <AccessKeySection
          authType={authType}
          hint={stored?.credentialHint as CredentialHint | null | undefined}
          replaceKeys={replaceKeys}
          edit={edit}
          reveal={reveal}
          keyFields={keyFields.map(field)}
          expiryField={field(expiryField)}
        />
      )}

      <div className="grid gap-3 sm:grid-cols-2">{defaultLocationFields.map(field)}</div>

      <AdvancedSection custom={custom} pathStyle={pathStyle} options={options} edit={edit} editOptions={editOptions} />

      <ConnectionTestSection
        store={store}
        bucket={test.testBucket}
        testing={test.testing}
        disabled={invalid}
        onTest={test.runTest}
        result={test.result}
        resultView={test.resultView}
      />
    </FormDialog>
  );
}
