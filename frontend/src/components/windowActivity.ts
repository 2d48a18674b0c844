import { useSyncExternalStore } from "react";

// Whether the window is shown and has the keyboard focus: the user may be watching it closely.
// Parts that cost the window a frame on every change (progress, the sidebar's backdrop) are
// drawn more cheaply while it is not.
export function windowActive(): boolean {
  return document.visibilityState === "visible" && document.hasFocus();
}

function subscribe(onChange: () => void): () => void {
  window.addEventListener("focus", onChange);
  window.addEventListener("blur", onChange);
  document.addEventListener("visibilitychange", onChange);
  return () => {
    window.removeEventListener("focus", onChange);
    window.removeEventListener("blur", onChange);
    document.removeEventListener("visibilitychange", onChange);
  };
}

export const useWindowActive = (): boolean => useSyncExternalStore(subscribe, windowActive);
