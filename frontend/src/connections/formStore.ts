import { createStore, type StoreApi } from "zustand/vanilla";
import type { ConnectionForm } from "./form";

// The connection editor's form, held outside React: a control follows only the part of the form
// it shows, so a key typed into a field draws nothing but what its text changes.
export type FormStore = StoreApi<ConnectionForm>;

export const createFormStore = (initial: ConnectionForm): FormStore => createStore<ConnectionForm>()(() => initial);
