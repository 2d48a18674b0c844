// The connection editor's steps: its form, the edits made to it, the service chosen, the AWS CLI
// names offered, the connection test, and saving or leaving it.
import { useCallback, useEffect, useRef, useState } from "react";
import { useStore } from "zustand";
import { useQueryClient } from "@tanstack/react-query";
import { api } from "../lib/api";
import { defaultPlace } from "../lib/profiles";
import { toastError, toastSuccess } from "../lib/toast";
import type { ConnectionOptions, ConnectionTestResult, CredentialsInput, Profile } from "../lib/types";
import { useNavigationStore } from "../state/navigation";
import { queryKeys } from "../state/queryKeys";
import { useUiStore, type DialogType } from "../state/ui";
import { useBusy, useClose } from "../components/useDialogWork";
import { credentialsToSend, emptyForm, formToProfileInput, profileToForm, providerPresets, type ConnectionForm } from "./form";
import { createFormStore, type FormStore } from "./formStore";
import { useAwsCliDiscovery } from "./queries";

// Typed and revealed keys live only in this store and go away with the dialog. Rebuilt only when
// the found connection changes, so a background refresh keeps the edits.
export function useEditorForm(stored: Profile | null, groupId: string | undefined) {
  const [store] = useState(() => createFormStore(stored ? profileToForm(stored) : emptyForm(groupId)));
  const [initial] = useState(() => JSON.stringify(store.getState()));
  const storedId = stored ? stored.id : null;
  const loadedId = useRef(storedId);
  useEffect(() => {
    if (!stored || loadedId.current === storedId) return;
    loadedId.current = storedId;
    store.setState(profileToForm(stored));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [storedId]);
  const unchanged = () => JSON.stringify(store.getState()) === initial;
  return { store, unchanged };
}

// The same functions for the dialog's life, so the fields drawn with them are drawn again only
// when what they show changes. Each is a change the user made: `edited` runs after it.
export function useFormEdits(store: FormStore, edited: () => void) {
  const edit = useCallback(
    (patch: Partial<ConnectionForm>) => {
      store.setState(patch);
      edited();
    },
    [store, edited],
  );
  const editOptions = useCallback(
    (patch: Partial<ConnectionOptions>) => {
      store.setState((f) => ({ options: { ...f.options, ...patch } }));
      edited();
    },
    [store, edited],
  );
  return { edit, editOptions };
}

// The service choice: AWS, a provider preset (which fills in its endpoint, region and addressing)
// or any other endpoint.
export function useServiceChoice(store: FormStore) {
  const provider = useStore(store, (f) => f.provider);
  const [preset, setPreset] = useState("");
  const serviceValue = provider === "aws" ? "aws" : preset || "other";
  const chooseService = (value: string) => {
    if (value === "aws") {
      setPreset("");
      store.setState({ provider: "aws" });
      return;
    }
    const p = providerPresets.find((x) => x.id === value);
    if (!p) return;
    setPreset(p.id);
    store.setState((f) => ({
      provider: "custom",
      endpoint: p.endpoint,
      region: p.region,
      pathStyle: p.pathStyle,
      name: f.name.trim() === "" ? p.label : f.name,
    }));
  };
  const presetHint = providerPresets.find((p) => p.id === serviceValue)?.hint;
  return { serviceValue, chooseService, presetHint };
}

// The AWS CLI profile names offered while the form refers to one: only the names a connection
// can refer to (discovery marks the ones it would refuse).
export function useCliNames(store: FormStore) {
  const cliNeeded = useStore(
    store,
    (f) => f.authType === "aws-cli-profile" || f.authType === "sso" || (f.authType === "assume-role" && f.roleSource === "aws-cli-profile"),
  );
  const cli = useAwsCliDiscovery(60_000, cliNeeded);
  const cliNames = cliNeeded ? (cli.data?.profiles ?? []).filter((p) => !p.importProblem).map((p) => p.name) : [];
  return { cliNeeded, cliNames };
}

// The connection test of what the form holds. `clearResult`: a change the user made, after which a
// finished test's result no longer stands. The bucket is typed into a field of its own and read
// when a test starts.
export function useConnectionTest(store: FormStore, stored: Profile | null, invalid: boolean) {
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
  const clearResult = useCallback(() => {
    if (hasResult.current) setResult(null);
  }, []);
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
  return { testBucket, testing, result, resultView, runTest, clearResult };
}

// Saving the connection (a new one is opened at its default place), revealing its stored keys, and
// leaving: Escape or a press outside a form with changes asks before they are lost.
export function useEditorOutcome(store: FormStore, stored: Profile | null, request: DialogType, unchanged: () => boolean) {
  const qc = useQueryClient();
  const close = useClose(request);
  const [saving, run] = useBusy();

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

  const reveal = async () => {
    if (!stored) return;
    try {
      const material = await api.revealCredentials(stored.id);
      if (!material) return;
      store.setState({
        replaceKeys: true,
        accessKeyId: material.accessKeyId,
        secretAccessKey: material.secretAccessKey,
        sessionToken: material.sessionToken ?? "",
      });
    } catch (e) {
      toastError(e);
    }
  };

  const dismiss = async () => {
    if (unchanged()) return close();
    const answer = await useUiStore.getState().ask({
      title: stored ? "Discard your changes?" : "Discard this connection?",
      description: stored ? `The changes to \u201c${stored.name}\u201d will be lost.` : "The settings you entered will be lost.",
      options: [{ value: "discard", label: "Discard", variant: "destructive" }],
    });
    if (answer === "discard") close();
  };

  return { saving, save, reveal, dismiss };
}
