// The shell's rule for presses in drag regions (its bridge script runs it on every mousedown).
import { describe, expect, it } from "vitest";

// Read from the shell's source folder (outside the front end's own files).
const fs = (await import(/* @vite-ignore */ ["node", "fs"].join(":"))) as { readFileSync(path: string, encoding: "utf8"): string };
const { process } = globalThis as unknown as { process: { cwd(): string } };  // the front end's folder
const source = fs.readFileSync(`${process.cwd()}/../src/platform/shell/window_press.js`, "utf8");

type Action = "move" | "maximize" | null;
const windowPress = (0, eval)(source) as (target: EventTarget | null, button: number, clickCount: number) => Action;

function page(html: string): HTMLElement {
  const root = document.createElement("div");
  root.innerHTML = html;
  document.body.replaceChildren(root);
  return root;
}

const TOOLBAR = `
  <header role="toolbar" aria-label="Toolbar" data-drag-region>
    <span id="gap">gap</span>
    <button id="button"><svg id="icon"><path id="path" d="M0 0h1"/></svg><span id="label">Upload</span></button>
    <nav aria-label="Breadcrumb" data-drag-region><span id="crumbs-gap">·</span><a id="link" href="#x">a</a></nav>
    <div class="relative"><svg id="search-icon"></svg><input id="input" /></div>
    <div role="group" aria-label="View"><span id="group-gap">·</span><div role="tab" id="tab"><i id="tab-icon"></i></div></div>
    <div role="menuitemcheckbox" id="menuitem">m</div>
    <div tabindex="-1" id="focusable"><b id="in-focusable">f</b></div>
    <div contenteditable id="editable"><p id="in-editable">text</p></div>
    <div contenteditable="false" id="not-editable">x</div>
    <label id="label-el">L</label><select id="select"><option id="option">o</option></select><textarea id="textarea"></textarea>
    <div role="slider" id="slider"></div><div role="separator" id="separator"></div><div draggable="true" id="draggable"></div>
    <a id="anchor-no-href">plain</a>
  </header>
  <main><span id="outside">content</span><button id="outside-button">b</button></main>`;

describe("a press in a drag region", () => {
  it.each([
    ["the region itself", "toolbar", "move"],
    ["an element between the controls", "gap", "move"],
    ["the free part of a nested region", "crumbs-gap", "move"],
    ["a plain group of controls", "group-gap", "move"],
    ["an icon beside a field, outside it", "search-icon", "move"],
    ["a contenteditable=false element", "not-editable", "move"],
    ["an anchor without an address", "anchor-no-href", "move"],
    ["a button", "button", null],
    ["an svg icon in a button", "icon", null],
    ["a path of an svg icon in a button", "path", null],
    ["a label text in a button", "label", null],
    ["a link", "link", null],
    ["a text field", "input", null],
    ["a tab and an icon in it", "tab-icon", null],
    ["a menu item by its role", "menuitem", null],
    ["a focusable element's child", "in-focusable", null],
    ["an editable element's child", "in-editable", null],
    ["a label", "label-el", null],
    ["a select and its option", "option", null],
    ["a text area", "textarea", null],
    ["a slider", "slider", null],
    ["a separator", "separator", null],
    ["a draggable element", "draggable", null],
    ["an element outside every region", "outside", null],
    ["a button outside every region", "outside-button", null],
  ] as const)("on %s: %s", (_what, id, action) => {
    const root = page(TOOLBAR);
    const target = id === "toolbar" ? root.querySelector("header") : root.querySelector(`#${id}`);
    expect(target).not.toBeNull();
    expect(windowPress(target, 0, 1)).toBe(action);
    expect(windowPress(target, 0, 2)).toBe(action === "move" ? "maximize" : null);
  });

  it("only the primary button's first and second presses act", () => {
    const gap = page(TOOLBAR).querySelector("#gap");
    expect([0, 1, 2].map((b) => windowPress(gap, b, 1))).toEqual(["move", null, null]);
    expect([1, 2, 3].map((n) => windowPress(gap, 0, n))).toEqual(["move", "maximize", null]);
  });

  it("a target that is not an element does nothing", () => {
    expect(windowPress(null, 0, 1)).toBeNull();
    expect(windowPress(document, 0, 1)).toBeNull();
    expect(windowPress(window, 0, 1)).toBeNull();
  });
});
