import { useRef } from "react";
import { cn } from "../lib/utils";

export function ResizeHandle({ axis, onResize, label }: { axis: "x" | "y"; onResize: (delta: number) => void; label: string }) {
  const last = useRef<number | null>(null);
  const pos = (e: React.PointerEvent) => (axis === "x" ? e.clientX : e.clientY);
  return (
    <div
      role="separator"
      aria-label={label}
      aria-orientation={axis === "x" ? "vertical" : "horizontal"}
      className={cn(
        "relative shrink-0 bg-border",
        axis === "x" ? "w-px cursor-col-resize before:absolute before:inset-y-0 before:-inset-x-[4px]" : "h-px cursor-row-resize before:absolute before:inset-x-0 before:-inset-y-[4px]",
      )}
      onPointerDown={(e) => {
        e.currentTarget.setPointerCapture?.(e.pointerId);
        last.current = pos(e);
      }}
      onPointerMove={(e) => {
        if (last.current === null) return;
        const p = pos(e);
        const d = p - last.current;
        last.current = p;
        if (d) onResize(d);
      }}
      onPointerUp={(e) => {
        last.current = null;
        e.currentTarget.releasePointerCapture?.(e.pointerId);
      }}
    />
  );
}
