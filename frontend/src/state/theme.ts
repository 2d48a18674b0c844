import { useEffect, useLayoutEffect, useState } from "react";
import { create } from "zustand";
import type { ThemePreference } from "../lib/types";

export type ResolvedTheme = "light" | "dark";

export const useThemeStore = create<{ resolved: ResolvedTheme; set(t: ResolvedTheme): void }>((set) => ({
  resolved: "light",
  set: (resolved) => set({ resolved }),
}));

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function resolveTheme(pref: ThemePreference | null | undefined, systemDark: boolean): ResolvedTheme {
  if (pref === "light" || pref === "dark") return pref;
  return systemDark ? "dark" : "light";
}

function useSystemDark(): boolean {
  const [dark, setDark] = useState(() => typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const mq = matchMedia(DARK_QUERY);
    const onChange = () => setDark(mq.matches);
    mq.addEventListener("change", onChange);
    onChange();
    return () => mq.removeEventListener("change", onChange);
  }, []);
  return dark;
}

// Follows the preference and, for "system" or none, the desktop's colour scheme. Applied before
// the first frame is drawn, which then ends the page's theme-less start.
export function useTheme(pref: ThemePreference | null | undefined) {
  const resolved = resolveTheme(pref, useSystemDark());
  useLayoutEffect(() => {
    const root = document.documentElement;
    root.classList.toggle("dark", resolved === "dark");
    root.classList.remove("theme-pending");
    root.style.colorScheme = resolved;
    useThemeStore.getState().set(resolved);
  }, [resolved]);
  return resolved;
}
