import { useEffect, useState } from "react";

// A module the first screen does not draw, loaded once it is drawn.
export type LaterModule<M> = { load: () => Promise<M>; loaded: () => M | undefined };

const later: LaterModule<unknown>[] = [];

export function afterFirstScreen<M>(importer: () => Promise<M>): LaterModule<M> {
  let module: M | undefined;
  let pending: Promise<M> | undefined;
  const load = () =>
    (pending ??= importer().then(
      (m) => (module = m),
      (e: unknown) => {
        pending = undefined; // the next use asks again
        throw e;
      },
    ));
  const entry: LaterModule<M> = { load, loaded: () => module };
  later.push(entry as LaterModule<unknown>);
  return entry;
}

// The module in the render that needs it: at once when it is loaded (a dialog opened after the
// start is drawn in the same frame as any other, its field there to take the first key); else
// undefined, and the component draws again when it arrives (asked for only while `wanted`).
export function useLaterModule<M>(entry: LaterModule<M>, wanted = true): M | undefined {
  const [, arrived] = useState(0);
  const module = entry.loaded();
  useEffect(() => {
    if (module || !wanted) return;
    let live = true;
    entry.load().then(
      () => live && arrived((n) => n + 1),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [entry, module, wanted]);
  return module;
}

// Loads every such module.
export const loadLaterModules = () => Promise.all(later.map((m) => m.load()));

// Starts loading them after the next frame is painted: called when the first screen with content
// is rendered.
export function loadAfterNextFrame(win: Pick<Window, "requestAnimationFrame" | "setTimeout"> = window) {
  win.requestAnimationFrame(() => win.setTimeout(() => void loadLaterModules().catch(() => {}), 0));
}
