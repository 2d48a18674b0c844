import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

// The list view's columns: the name takes the rest of the width, never less than NAME_MIN while
// the others can give way; they do so as the list narrows, storage class first, then last
// modified, then kind. The size always stays.
export const NAME_MIN = 140;
const CHECKBOX = 20;
const SIZE = 90;
// In the order they give way.
const OPTIONAL = [
  ["storageClass", 110],
  ["modified", 150],
  ["kind", 120],
] as const;

export type ListColumns = { kind: boolean; modified: boolean; storageClass: boolean; template: string };

// `width`: the list's width in pixels, 0 while it is not known (everything is shown).
export function listColumns(width: number, checkboxes: boolean, storageClass: boolean): ListColumns {
  const shown = { kind: true, modified: true, storageClass };
  const needed = () => NAME_MIN + SIZE + (checkboxes ? CHECKBOX : 0) + OPTIONAL.reduce((n, [c, w]) => n + (shown[c] ? w : 0), 0);
  for (const [column] of OPTIONAL) if (width > 0 && needed() > width) shown[column] = false;
  const w = Object.fromEntries(OPTIONAL) as Record<keyof typeof shown, number>;
  const cells = [checkboxes && `${CHECKBOX}px`, "minmax(0,1fr)", shown.kind && `${w.kind}px`, `${SIZE}px`, shown.modified && `${w.modified}px`, shown.storageClass && `${w.storageClass}px`];
  return { ...shown, template: cells.filter(Boolean).join(" ") };
}

// The width of the element in `ref`, followed as it changes; the element may come and go (a
// listing that was loading).
export function useWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  const watched = useRef<{ el: HTMLElement | null; stop: () => void }>({ el: null, stop: () => {} });
  useLayoutEffect(() => {
    const el = ref.current;
    const w = watched.current;
    if (el === w.el) return;
    w.stop();
    w.el = el;
    w.stop = () => {};
    if (!el) return;
    setWidth(el.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => setWidth(el.clientWidth));
    watch.observe(el);
    w.stop = () => watch.disconnect();
  });
  useEffect(() => () => watched.current.stop(), []);
  return width;
}
