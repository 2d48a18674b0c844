import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { showInvisible } from "../lib/format";

// How long the pointer rests before any tooltip of the window shows (the system-drawn ones too).
export const TOOLTIP_DELAY_MS = 500;

// What a listing's entry shows in its tooltip: the full key, drawn in the page (under any modal
// dialog) rather than by the system, whose tooltip is drawn above everything and is only taken
// away when the pointer moves again.
const entryAt = (target: EventTarget | null): HTMLElement | null =>
  target instanceof Element ? target.closest<HTMLElement>('[role="grid"] [data-key]') : null;

// A dialog or menu on screen keeps entry tooltips away.
const covered = () => !!document.querySelector('[role="dialog"], [role="alertdialog"], [role="menu"]');

// Events that take the tooltip away wherever they happen.
const RESETS = ["pointerdown", "keydown", "wheel", "scroll", "contextmenu"] as const;

interface Tip {
  text: string;
  x: number;
  y: number;
}

// One tooltip for every listing's entries (rows, tiles, search results). It shows after the
// pointer rests on an entry and goes at any press, key, scroll, wheel, pointer leave, or when the
// window loses the focus (a chooser opening); it never shows over a dialog or menu, nor for an
// entry that is no longer under the pointer.
export function EntryTooltip() {
  const [tip, setTip] = useState<Tip | null>(null);
  useEffect(() => {
    let over: HTMLElement | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let point = { x: 0, y: 0 };
    const hide = () => {
      clearTimeout(timer);
      timer = undefined;
      setTip(null);
    };
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        const el = over;
        if (!el || covered() || !document.hasFocus()) return;
        const under = typeof document.elementFromPoint === "function" ? document.elementFromPoint(point.x, point.y) : el;
        if (entryAt(under) !== el) return;
        setTip({ text: showInvisible(el.dataset.key ?? ""), x: point.x, y: point.y });
      }, TOOLTIP_DELAY_MS);
    };
    const onOver = (e: PointerEvent) => {
      point = { x: e.clientX, y: e.clientY };
      const el = entryAt(e.target);
      if (el === over) return;
      over = el;
      hide();
      if (el) arm();
    };
    const onMove = (e: PointerEvent) => {
      point = { x: e.clientX, y: e.clientY };
      // Resting means resting: the wait starts again while the pointer moves before the tip shows.
      if (over && timer) arm();
    };
    const reset = () => {
      over = null;
      hide();
    };
    const opts = { capture: true, passive: true } as const;
    document.addEventListener("pointerover", onOver, opts);
    document.addEventListener("pointermove", onMove, opts);
    document.documentElement.addEventListener("pointerleave", reset, opts);
    for (const type of RESETS) document.addEventListener(type, reset, opts);
    window.addEventListener("blur", reset);
    return () => {
      clearTimeout(timer);
      document.removeEventListener("pointerover", onOver, opts);
      document.removeEventListener("pointermove", onMove, opts);
      document.documentElement.removeEventListener("pointerleave", reset, opts);
      for (const type of RESETS) document.removeEventListener(type, reset, opts);
      window.removeEventListener("blur", reset);
    };
  }, []);
  if (!tip) return null;
  // Below and right of the pointer, kept inside the window.
  const left = Math.max(4, Math.min(tip.x + 12, window.innerWidth - 324));
  const top = tip.y + 20 > window.innerHeight - 32 ? tip.y - 28 : tip.y + 20;
  return createPortal(
    <div
      role="tooltip"
      data-entry-tip
      style={{ left, top }}
      className="pointer-events-none fixed z-40 max-w-80 rounded-md bg-foreground px-2 py-1 text-[11px] break-all text-background shadow-sm"
    >
      {tip.text}
    </div>,
    document.body,
  );
}
