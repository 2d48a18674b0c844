// Shortcut texts are written "Mod+Shift+N"; shown with the platform's names.

// Sent on the window to move the focus into the toolbar's filter field.
export const FOCUS_FILTER_EVENT = "ostrel:focus-filter";

export function isMac(userAgent: string = typeof navigator !== "undefined" ? navigator.userAgent : ""): boolean {
  return userAgent.includes("Macintosh") || userAgent.includes("Mac OS X");
}

// The platform's command modifier is held: Cmd on a Mac, Ctrl elsewhere.
export const isMod = (e: { ctrlKey: boolean; metaKey: boolean }) => (isMac() ? e.metaKey : e.ctrlKey);

export function formatShortcut(text: string, mac: boolean = isMac()): string {
  if (!mac) return text.replace("Mod", "Ctrl");
  let out = text.replace("Mod+", "⌘").replace("Shift+", "⇧").replace("Alt+", "⌥");
  for (const [name, sign] of [
    ["Backspace", "⌫"],
    ["Enter", "↩"],
    ["Up", "↑"],
    ["Down", "↓"],
  ])
    out = out.replace(name, sign);
  return out;
}

// Inputs that take no typed text: a shortcut pressed while one has the focus is the window's.
const NOT_TEXT = new Set(["checkbox", "radio", "button", "submit", "reset", "image", "range", "color", "file"]);

// Whether the focused element takes typed text (a text input, a text area, an editable element).
export function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLInputElement) return !NOT_TEXT.has(target.type);
  return target.tagName === "TEXTAREA" || target.isContentEditable;
}
