// What a press of the primary button at `target` does to the window: "move" or "maximize" when
// it lands in a drag region ([data-drag-region]) outside every control, else null. A control is
// anything the user operates: native controls and links, anything focusable, contenteditable,
// elements with a widget role; a press on an element inside one (an icon in a button) counts
// as a press on the control. The second press of a double-click maximizes or restores.
(function () {
  const CONTROL = [
    "a[href]", "area[href]", "button", "input", "select", "textarea", "label", "summary", "option",
    "iframe", "object", "embed", "audio[controls]", "video[controls]", "[tabindex]", "[draggable=true]",
    "[contenteditable]:not([contenteditable=false])",
    ...["button", "checkbox", "combobox", "grid", "gridcell", "link", "listbox", "menu", "menubar", "menuitem",
      "menuitemcheckbox", "menuitemradio", "option", "radio", "radiogroup", "scrollbar", "searchbox", "separator",
      "slider", "spinbutton", "switch", "tab", "tablist", "textbox", "tree", "treegrid", "treeitem"]
      .map((r) => `[role~="${r}"]`),
  ].join(",");
  return function windowPress(target, button, clickCount) {
    if (button !== 0 || !target || typeof target.closest !== "function") return null;
    const region = target.closest("[data-drag-region]");
    if (!region) return null;
    for (let el = target; el; el = el.parentElement) {
      if (el.matches(CONTROL) || el.isContentEditable) return null;
      if (el === region) break;
    }
    if (clickCount === 1) return "move";
    if (clickCount === 2) return "maximize";
    return null;
  };
})()
