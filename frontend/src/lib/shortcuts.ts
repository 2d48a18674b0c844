// Shortcut texts are written "Mod+Shift+N"; shown with the platform's names.

export function isMac(userAgent: string = typeof navigator !== "undefined" ? navigator.userAgent : ""): boolean {
  return userAgent.includes("Macintosh") || userAgent.includes("Mac OS X");
}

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
