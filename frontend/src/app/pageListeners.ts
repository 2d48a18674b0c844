// The web view's own context menu only where text can be edited or selected; files dropped on the
// page never open in it (drops arrive through the shell's drag event).
export function allowsNativeMenu(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest("input, textarea, .selectable") !== null;
}

export function installPageListeners(win: Window) {
  win.addEventListener("contextmenu", (e) => {
    if (!allowsNativeMenu(e.target)) e.preventDefault();
  });
  for (const type of ["dragover", "drop"]) win.addEventListener(type, (e) => e.preventDefault());
}
