import { Fragment } from "react";
import { afterFirstScreen, useLaterModule } from "../lib/afterFirstScreen";
import { useUiStore, type DialogType } from "../state/ui";

const views = afterFirstScreen(() => import("./dialogViews"));

// Each request gets a fresh dialog, so a request replacing one of the same type never inherits its state.
const requestIds = new WeakMap<DialogType, number>();
let nextRequestId = 0;
const requestId = (d: DialogType) => {
  let id = requestIds.get(d);
  if (id === undefined) requestIds.set(d, (id = ++nextRequestId));
  return id;
};

export function DialogHost() {
  const dialog = useUiStore((s) => s.dialog);
  const loaded = useLaterModule(views, dialog !== null);
  if (!dialog || !loaded) return null;
  const render = loaded.renderers[dialog.type] as ((d: DialogType) => React.ReactNode) | undefined;
  return render ? <Fragment key={requestId(dialog)}>{render(dialog)}</Fragment> : null;
}
